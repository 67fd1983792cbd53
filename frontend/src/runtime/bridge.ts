// The UI's only way to the backend: calls by method id or qualified name, and
// named events. Two transports share one dispatch on the backend side:
//  - desktop: WebKitGTK script message handler "corvelle"; answers come back
//    through window.__corvelle.resolve / .event, evaluated by the shell;
//  - browser mode: POST /corvelle/call and a fetch-read event stream, both
//    carrying the per-run token from the page address (#token=…).

export class BridgeError extends Error {
  kind: string;
  cause?: string;
  constructor(message: string, kind: string, cause?: string) {
    super(message);
    this.kind = kind;
    this.cause = cause;
  }
}

type Handler = (data: unknown) => void;
type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

interface WebkitHost {
  messageHandlers?: { corvelle?: { postMessage: (msg: string) => void } };
}

declare global {
  interface Window {
    webkit?: WebkitHost;
    __corvelle?: {
      resolve: (callId: string, ok: boolean, isText: boolean, body: string) => void;
      event: (name: string, data: unknown) => void;
    };
  }
}

const listeners = new Map<string, Set<Handler>>();
const pending = new Map<string, Pending>();
let nextCallId = 1;
let eventsStarted = false;

function dispatchEvent(name: string, data: unknown) {
  const set = listeners.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(data);
    } catch (err) {
      console.error(`event handler for ${name} failed`, err);
    }
  }
}

function desktopHost() {
  return typeof window !== "undefined" ? window.webkit?.messageHandlers?.corvelle : undefined;
}

export function isDesktop(): boolean {
  return desktopHost() !== undefined;
}

const TOKEN_KEY = "corvelle.token";

export function browserToken(): string {
  if (typeof window === "undefined") return "";
  const m = /(?:^#|&)token=([^&]+)/.exec(window.location.hash);
  if (m) {
    const token = decodeURIComponent(m[1]);
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      /* storage may be unavailable */
    }
    // Keep the token out of the address bar and out of history entries.
    history.replaceState(history.state, "", window.location.pathname + window.location.search);
    return token;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

let cachedToken: string | undefined;
function token(): string {
  if (cachedToken === undefined || cachedToken === "") cachedToken = browserToken();
  return cachedToken;
}

function parseBody(isText: boolean, body: string): unknown {
  return isText ? body : body === "" ? null : JSON.parse(body);
}

function installDesktopReceiver() {
  if (window.__corvelle) return;
  window.__corvelle = {
    resolve(callId, ok, isText, body) {
      const p = pending.get(callId);
      if (!p) return;
      pending.delete(callId);
      if (ok) p.resolve(parseBody(isText, body));
      else {
        const rec = JSON.parse(body) as { message: string; kind: string; cause?: string };
        p.reject(new BridgeError(rec.message, rec.kind, rec.cause));
      }
    },
    event(name, data) {
      dispatchEvent(name, data);
    },
  };
}

async function browserCall(request: Record<string, unknown>): Promise<unknown> {
  const res = await fetch("/corvelle/call", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Corvelle-Token": token() },
    body: JSON.stringify(request),
  });
  const text = await res.text();
  if (!res.ok) {
    let rec: { message?: string; kind?: string; cause?: string } = {};
    try {
      rec = JSON.parse(text);
    } catch {
      rec = { message: text || `HTTP ${res.status}` };
    }
    throw new BridgeError(rec.message ?? `HTTP ${res.status}`, rec.kind ?? "RuntimeError", rec.cause);
  }
  const isText = (res.headers.get("Content-Type") ?? "").startsWith("text/plain");
  return parseBody(isText, text);
}

/** Calls a bound method by numeric id or by qualified name. */
export function call<T = unknown>(method: number | string, ...args: unknown[]): Promise<T> {
  const callId = `c${nextCallId++}`;
  const request: Record<string, unknown> = { callId, args };
  if (typeof method === "number") request.methodId = method;
  else request.methodName = method;
  const host = desktopHost();
  if (host) {
    installDesktopReceiver();
    return new Promise<T>((resolve, reject) => {
      pending.set(callId, { resolve: resolve as (v: unknown) => void, reject });
      host.postMessage(JSON.stringify({ kind: "call", ...request }));
    });
  }
  return browserCall(request) as Promise<T>;
}

async function readEventStream() {
  // EventSource cannot send the token header, so the stream is read with fetch.
  for (;;) {
    try {
      const res = await fetch("/corvelle/events", { headers: { "X-Corvelle-Token": token() } });
      if (!res.ok || !res.body) throw new Error(`event stream: HTTP ${res.status}`);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buf = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += decoder.decode(value, { stream: true });
        let sep: number;
        while ((sep = buf.indexOf("\n\n")) >= 0) {
          const chunk = buf.slice(0, sep);
          buf = buf.slice(sep + 2);
          for (const line of chunk.split("\n")) {
            if (!line.startsWith("data: ")) continue;
            try {
              const rec = JSON.parse(line.slice(6)) as { name: string; data: unknown };
              dispatchEvent(rec.name, rec.data);
            } catch (err) {
              console.error("bad event record", err);
            }
          }
        }
      }
    } catch (err) {
      console.warn("event stream interrupted", err);
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

function ensureEvents() {
  if (eventsStarted || typeof window === "undefined") return;
  eventsStarted = true;
  if (desktopHost()) installDesktopReceiver();
  else void readEventStream();
}

/** Subscribes to a backend event; returns the unsubscribe function. */
export function on<T = unknown>(name: string, handler: (data: T) => void): () => void {
  ensureEvents();
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(handler as Handler);
  return () => set!.delete(handler as Handler);
}

function windowOp(op: string, extra: Record<string, unknown> = {}) {
  const host = desktopHost();
  if (host) host.postMessage(JSON.stringify({ kind: "window", op, ...extra }));
}

export const windowControls = {
  minimise: () => windowOp("minimise"),
  close: () => {
    if (desktopHost()) windowOp("close");
    else window.close();
  },
  /** Starts moving the native window; call from the header's mousedown. */
  startDrag: () => windowOp("drag"),
};

export async function writeClipboard(text: string): Promise<void> {
  const host = desktopHost();
  if (host) {
    host.postMessage(JSON.stringify({ kind: "clipboard", text }));
    return;
  }
  await navigator.clipboard.writeText(text);
}
