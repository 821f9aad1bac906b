import { X } from 'lucide-react';
import type { Banner } from '../store/app-store';

const LOOK = {
  error: { box: 'border-[#FF3B30]/25 text-[#D70015]', dot: 'bg-[#FF3B30]' },
  success: { box: 'border-[#34C759]/30 text-[#1D6F34]', dot: 'bg-[#34C759]' },
  info: { box: 'border-black/8 text-[#1D1D1F]', dot: 'bg-[#007AFF]' },
} as const;

export function BannerStrip({ banner, onClose }: { banner: Banner; onClose: () => void }) {
  const look = banner.kind === 'error' || banner.kind === 'success' ? LOOK[banner.kind] : LOOK.info;
  return (
    <div className="pointer-events-none absolute inset-x-0 top-4 z-30 flex justify-center px-6">
      <div
        role={banner.kind === 'error' ? 'alert' : 'status'}
        data-kind={banner.kind}
        className={`apple-glass pointer-events-auto flex max-w-2xl items-center gap-3 rounded-2xl border px-4 py-2.5 text-[12.5px] shadow-[0_8px_28px_rgba(0,0,0,0.08)] ${look.box}`}
      >
        <span className={`h-2 w-2 shrink-0 rounded-full ${look.dot}`} />
        <span className="leading-snug">{banner.text}</span>
        <button
          type="button"
          aria-label="关闭"
          onClick={onClose}
          className="ml-1 shrink-0 rounded-full p-1 text-[#86868B] transition-colors hover:bg-black/6 hover:text-[#1D1D1F]"
        >
          <X size={14} />
        </button>
      </div>
    </div>
  );
}
