import { useCallback, useState, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";

export interface ConfirmOptions {
  title: string;
  message: ReactNode;
  confirmLabel: string;
  onConfirm: () => void | Promise<unknown>;
}

export function ConfirmDialog({ options, onClose }: { options: ConfirmOptions | null; onClose: () => void }) {
  if (!options) return null;
  return (
    <div className="fixed inset-0 z-[90] flex items-center justify-center bg-black/60" role="presentation">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        className="w-full max-w-md rounded-xl border border-slate-700 bg-slate-900 p-6 shadow-2xl"
      >
        <div className="flex items-start gap-4">
          <div className="rounded-full bg-red-500/10 p-2">
            <TriangleAlert className="h-6 w-6 text-red-500" />
          </div>
          <div className="flex-1">
            <h2 id="confirm-title" className="text-lg font-semibold text-slate-100">
              {options.title}
            </h2>
            <div className="mt-2 text-sm text-slate-400">{options.message}</div>
          </div>
        </div>
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            onClick={onClose}
            className="rounded-lg border border-slate-700 px-4 py-2 text-sm text-slate-300 hover:bg-slate-800"
          >
            Cancel
          </button>
          <button
            type="button"
            onClick={() => {
              // The dialog closes at once; the action reports through its own toasts.
              onClose();
              void options.onConfirm();
            }}
            className="rounded-lg bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-500"
          >
            {options.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

/** A confirmation dialog owned by the calling screen: render `dialog`, call `confirm`. */
export function useConfirm() {
  const [options, setOptions] = useState<ConfirmOptions | null>(null);
  const close = useCallback(() => setOptions(null), []);
  const dialog = <ConfirmDialog options={options} onClose={close} />;
  return { dialog, confirm: setOptions };
}
