// The running UI's one server store, wired to the backend.
import { bridgeBackend } from "./backend";
import { createServerStore } from "./serverStore";

export const serverStore = createServerStore(bridgeBackend);
