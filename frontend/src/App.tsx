import { createBrowserRouter, RouterProvider, type RouteObject } from "react-router";
import { Layout } from "./components/Layout";
import { FleetOverview } from "./screens/FleetOverview";
import { Groups } from "./screens/Groups";
import { ServerDetail } from "./screens/ServerDetail";
import { Servers } from "./screens/Servers";
import { Settings } from "./screens/Settings";
import { Tags } from "./screens/Tags";

export const routes: RouteObject[] = [
  {
    path: "/",
    element: <Layout />,
    children: [
      { index: true, element: <FleetOverview /> },
      { path: "server/:name", element: <ServerDetail /> },
      { path: "servers", element: <Servers /> },
      { path: "groups", element: <Groups /> },
      { path: "tags", element: <Tags /> },
      { path: "settings", element: <Settings /> },
      { path: "*", element: null },
    ],
  },
];

let router: ReturnType<typeof createBrowserRouter> | undefined;

export function App() {
  router ??= createBrowserRouter(routes);
  return <RouterProvider router={router} />;
}
