import { Clock, Globe, LoaderCircle, RefreshCw, RotateCcw } from 'lucide-react';
import { isSafeMode, useAppStore } from '../../store/app-store';

const GUARD_TEXT =
  '保存 ISP 时自动封堵浏览器非代理 UDP 泄漏，并同步系统时区至 ISP 所在地区（默认兜底 America/Los_Angeles）；点击「还原环境」或「紧急恢复网络」可随时无痕还原。';

export function EnvGuardCard() {
  const safety = useAppStore((s) => s.safety);
  const envGuard = useAppStore((s) => s.envGuard);
  const updatingEnvGuard = useAppStore((s) => s.updatingEnvGuard);
  const applyEnvGuardNow = useAppStore((s) => s.applyEnvGuardNow);
  const restoreEnvGuard = useAppStore((s) => s.restoreEnvGuard);

  const disabled = updatingEnvGuard || isSafeMode(safety);
  const browsers = envGuard?.webrtc_browsers ?? [];
  const zone = envGuard?.current_timezone ?? '';
  const original = envGuard?.original_timezone ?? null;
  const target = envGuard?.target_timezone ?? null;

  return (
    // Laid out by the card's own width: the buttons stand in a column at the
    // right, so two of them leave the text its room down to the smallest
    // window; narrower still, the column drops under the text, still right.
    // The two tiles stack when narrow.
    <section className="apple-card @container rounded-[22px] p-6">
      <div className="flex items-start gap-4">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-[14px] bg-[#007AFF]/10 text-[#007AFF]">
          <Globe size={22} />
        </div>
        <div className="flex min-w-0 flex-1 flex-wrap items-start gap-x-4 gap-y-3">
          <div className="min-w-0 flex-1 basis-[18rem]">
            <h3 className="text-[15px] font-semibold">环境防泄漏加固 · 浏览器 WebRTC & ISP 归属地时区</h3>
            <p className="mt-1 text-[12px] leading-relaxed text-[#6E6E73]">{GUARD_TEXT}</p>
          </div>
          <div className="ml-auto flex shrink-0 flex-col gap-2">
            <button
              type="button"
              disabled={disabled}
              onClick={() => void applyEnvGuardNow()}
              className="flex items-center justify-center gap-1.5 rounded-full bg-[#007AFF] px-4 py-2 text-[12.5px] font-medium text-white enabled:hover:bg-[#0066D6] disabled:opacity-50"
            >
              {updatingEnvGuard ? <LoaderCircle size={14} className="animate-spin" /> : <RefreshCw size={14} />}
              同步时区与 WebRTC
            </button>
            {envGuard?.has_backup && (
              <button
                type="button"
                disabled={disabled}
                onClick={() => void restoreEnvGuard()}
                className="flex items-center justify-center gap-1.5 rounded-full bg-[#F5F5F7] px-4 py-2 text-[12.5px] font-medium text-[#1D1D1F] enabled:hover:bg-black/[0.07] disabled:opacity-50"
              >
                <RotateCcw size={14} />
                还原原时区与 WebRTC
              </button>
            )}
          </div>
        </div>
      </div>
      <div className="mt-5 grid grid-cols-1 gap-3 @min-[34rem]:grid-cols-2">
        <div className="rounded-[14px] bg-[#F5F5F7] p-4">
          <div className="text-[11.5px] text-[#86868B]">浏览器 WebRTC 防泄漏</div>
          <div
            data-testid="card-value"
            className={`mt-1.5 text-[13px] font-semibold [overflow-wrap:anywhere] ${envGuard?.webrtc_protected ? 'text-[#248A3D]' : 'text-[#86868B]'}`}
          >
            {envGuard?.webrtc_protected ? '已锁定（disable_non_proxied_udp）' : '待同步'}
          </div>
          <div className="mt-1 text-[11.5px] text-[#6E6E73]">
            {browsers.length > 0
              ? `已生效策略：${browsers.join(' / ')}（已开浏览器重启一次即可生效）`
              : '覆盖 Chrome / Edge / Brave（macOS 含 Arc）'}
          </div>
        </div>
        <div className="rounded-[14px] bg-[#F5F5F7] p-4">
          <div className="flex items-center gap-1.5 text-[11.5px] text-[#86868B]">
            <Clock size={13} />
            当前系统时区
          </div>
          <div
            data-testid="card-value"
            className={`mt-1.5 text-[13px] font-semibold [overflow-wrap:anywhere] ${zone ? 'font-mono' : ''} ${envGuard?.timezone_synced ? 'text-[#248A3D]' : 'text-[#1D1D1F]'}`}
          >
            {zone || '检测中...'}
          </div>
          <div className="mt-1 text-[11.5px] text-[#6E6E73]">
            {original
              ? `已备份原时区：${original}${target ? ` → 目标：${target}` : ''}`
              : '保存静态 ISP 后将自动备份当前时区并同步为 ISP 归属地时区'}
          </div>
        </div>
      </div>
    </section>
  );
}
