import { useCallback, useEffect, useRef, useState } from "react";
import { CircleAlert, CircleCheck, CircleX, X } from "lucide-react";

export type ToastType = "success" | "error" | "warning";
export interface Toast {
  id: string;
  message: string;
  type: ToastType;
}

const TOAST_MS = 3000;

/** A screen's own toast list; toasts leave by themselves after three seconds. */
export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const dismiss = useCallback((id: string) => {
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
    setToasts((list) => list.filter((x) => x.id !== id));
  }, []);
  const show = useCallback(
    (message: string, type: ToastType = "success") => {
      let id = String(Date.now());
      // Two toasts in the same millisecond still need distinct ids.
      while (timers.current.has(id)) id += "'";
      setToasts((list) => [...list, { id, message, type }]);
      timers.current.set(
        id,
        setTimeout(() => dismiss(id), TOAST_MS),
      );
    },
    [dismiss],
  );
  useEffect(() => {
    const map = timers.current;
    return () => map.forEach((t) => clearTimeout(t));
  }, []);
  return { toasts, show, dismiss };
}

const ICONS = {
  success: <CircleCheck className="h-5 w-5 text-emerald-400" />,
  error: <CircleX className="h-5 w-5 text-red-400" />,
  warning: <CircleAlert className="h-5 w-5 text-amber-400" />,
};

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  if (toasts.length === 0) return null;
  return (
    <div className="pointer-events-none fixed right-4 top-4 z-[100] flex w-80 flex-col gap-2">
      {toasts.map((t) => (
        <div
          key={t.id}
          role="status"
          data-toast-type={t.type}
          className="toast-in pointer-events-auto flex items-start gap-3 rounded-lg border border-slate-700 bg-slate-900 px-4 py-3 text-sm text-slate-200 shadow-xl"
        >
          <span className="mt-0.5">{ICONS[t.type]}</span>
          <span className="flex-1 break-words">{t.message}</span>
          <button
            type="button"
            aria-label="Dismiss"
            className="text-slate-500 hover:text-slate-200"
            onClick={() => onDismiss(t.id)}
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      ))}
    </div>
  );
}
