import { Check, Copy, FileCode2 } from 'lucide-react';
import { useCopyFeedback } from '../../hooks/use-copy-feedback';
import { useAppStore } from '../../store/app-store';

export function RulesView() {
  const dryRunBundle = useAppStore((s) => s.dryRunBundle);
  const profile = useAppStore((s) => s.profile);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  const [copied, copy] = useCopyFeedback(1800);

  if (!profile || !dryRunBundle) {
    return (
      <div className="flex justify-center pt-16">
        <div className="apple-card flex w-full max-w-[540px] flex-col items-center rounded-[24px] px-8 py-10 text-center">
          <div className="flex h-14 w-14 items-center justify-center rounded-[18px] bg-[#F5F5F7] text-[#86868B]">
            <FileCode2 size={28} strokeWidth={1.9} />
          </div>
          <h2 className="mt-5 text-[20px] font-semibold tracking-[-0.02em]">暂无已生成的配置</h2>
          <p className="mt-2 text-[13px] leading-relaxed text-[#6E6E73]">
            在「快速配置」保存静态 ISP 后，可在此透明审查每一行生成的代理与分流规则。
          </p>
          <button
            type="button"
            onClick={() => setActiveTab('connect')}
            className="mt-6 rounded-full bg-[#007AFF] px-6 py-2.5 text-[13.5px] font-medium text-white hover:bg-[#0066D6]"
          >
            前往配置
          </button>
        </div>
      </div>
    );
  }

  const text = dryRunBundle.mihomo_config;
  return (
    <div className="flex flex-col gap-5">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div className="min-w-0">
          <h1 className="text-[24px] font-semibold tracking-[-0.028em]">规则审查</h1>
          <p className="mt-1 text-[13px] text-[#6E6E73]">
            隔离端口 17890 / 19090 · Claude 全域严格锁死静态 ISP · 普通外网走本机 VPN 省流量
          </p>
        </div>
        <button
          type="button"
          onClick={() => void copy(text)}
          className="flex items-center gap-1.5 rounded-full border border-black/[0.08] bg-white px-4 py-2 text-[12.5px] font-medium text-[#1D1D1F] hover:bg-[#F5F5F7]"
        >
          {copied ? <Check size={14} className="text-[#34C759]" /> : <Copy size={14} />}
          {copied ? '已复制' : '复制配置'}
        </button>
      </header>
      <pre
        data-testid="mihomo-config"
        className="apple-card max-h-[560px] overflow-auto whitespace-pre rounded-[18px] p-5 font-mono text-[12px] leading-relaxed text-[#1D1D1F]"
      >
        {text}
      </pre>
    </div>
  );
}
