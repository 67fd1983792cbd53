import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { browserToken } from "./runtime/bridge";

// Read the browser-mode token before the router sees the address, so the
// token leaves the address bar before anything else runs.
browserToken();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
