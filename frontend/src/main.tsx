import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { call, on } from "./runtime/bridge";

function Placeholder() {
  const [time, setTime] = useState("");
  const [version, setVersion] = useState("");
  useEffect(() => on<string>("time", setTime), []);
  useEffect(() => {
    call<string>("ostrum.UpdateService.CurrentVersion").then(setVersion, () => setVersion("unknown"));
  }, []);
  return (
    <main className="min-h-screen bg-[#1B2636] text-slate-200 p-8">
      <h1 className="text-2xl font-semibold text-cyan-400">Corvelle</h1>
      <p data-testid="version">Version {version}</p>
      <p data-testid="time">{time}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
