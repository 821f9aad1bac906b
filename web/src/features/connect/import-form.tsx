import { useState } from 'react';
import { Upload } from 'lucide-react';
import { decodeSyncCode } from '../../lib/sync-code';
import { useAppStore } from '../../store/app-store';

const REFUSAL = '无法识别此同步码，请确认以 tvk://v1/ 开头并复制完整。';

// Held by the view so that it outlives a switch to the summary and back.
export function useImportState() {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  return { open, setOpen, text, setText, error, setError };
}

export type ImportState = ReturnType<typeof useImportState>;

export function ImportForm({ state }: { state: ImportState }) {
  const importManualProfile = useAppStore((s) => s.importManualProfile);
  const { open, setOpen, text, setText, error, setError } = state;

  const submit = async () => {
    setError(null);
    const profile = decodeSyncCode(text);
    if (!profile) {
      setError(REFUSAL);
      return;
    }
    await importManualProfile(profile);
    setText('');
    setOpen(false);
  };

  return (
    <>
      <button
        type="button"
        onClick={() => setOpen(!open)}
        className="mx-auto flex items-center gap-1.5 text-[12.5px] text-[#6E6E73] hover:text-[#007AFF]"
      >
        <Upload size={14} />
        已有另一台电脑的 tvk:// 同步码？点此导入
      </button>
      {open && (
        <div className="apple-card rounded-[18px] p-5">
          <div className="text-[13px] font-medium">
            粘贴 <span className="font-mono text-[#007AFF]">tvk://v1/...</span> 同步码
          </div>
          <textarea
            rows={2}
            aria-label="同步码"
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setError(null);
            }}
            placeholder="将另一台电脑上复制的同步码粘到这里，自动同步全部配置"
            className="mt-3 w-full resize-none rounded-[10px] border border-black/10 bg-[#F9F9FB] px-3 py-2 font-mono text-[12px] outline-none placeholder:text-[#AEAEB2] focus:border-[#007AFF] focus:bg-white"
          />
          <div className="mt-3 flex items-center justify-between gap-3">
            <div className="min-w-0 text-[12px] text-[#FF3B30]">{error}</div>
            <div className="flex shrink-0 gap-2">
              <button
                type="button"
                onClick={() => setOpen(false)}
                className="rounded-full bg-[#F5F5F7] px-4 py-1.5 text-[12.5px] font-medium text-[#1D1D1F] hover:bg-black/[0.07]"
              >
                取消
              </button>
              <button
                type="button"
                onClick={() => void submit()}
                className="rounded-full bg-[#007AFF] px-4 py-1.5 text-[12.5px] font-medium text-white hover:bg-[#0066D6]"
              >
                立即导入
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
