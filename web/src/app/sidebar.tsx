import { ShieldCheck } from 'lucide-react';
import { useAppStore } from '../store/app-store';
import { NAV_ITEMS } from './navigation';

function statusWord(shieldActive: boolean, hasProfile: boolean) {
  if (shieldActive) return { word: '保护中', dot: 'bg-[#34C759]' };
  if (hasProfile) return { word: '已就绪', dot: 'bg-[#007AFF]' };
  return { word: '待配置', dot: 'bg-[#C7C7CC]' };
}

function StatusBox() {
  const profile = useAppStore((s) => s.profile);
  const shieldActive = useAppStore((s) => s.shield?.shield_active ?? false);
  const { word, dot } = statusWord(shieldActive, profile !== null);
  const isp = profile?.isp_landing;
  const ispServer = isp?.enabled && isp.server.trim() !== '' ? isp.server : null;
  return (
    <div className="rounded-[14px] border border-black/6 bg-white/75 p-3 shadow-[0_1px_2px_rgba(0,0,0,0.02)]">
      <div className="flex items-center justify-between text-[11px]">
        <span className="text-[#86868B]">运行状态</span>
        <span className="flex items-center gap-1.5">
          <span data-testid="status-dot" className={`h-2 w-2 rounded-full ${dot}`} />
          <span className="font-medium text-[#1D1D1F]">{word}</span>
        </span>
      </div>
      {profile && (
        <div className="mt-2 space-y-0.5 border-t border-black/5 pt-2 font-mono text-[11px] text-[#6E6E73]">
          <div className="truncate">VPN · {profile.server_ip}</div>
          {ispServer !== null && <div className="truncate text-[#248A3D]">ISP · {ispServer}</div>}
        </div>
      )}
    </div>
  );
}

function Footer() {
  const safety = useAppStore((s) => s.safety);
  if (!safety) return null;
  return (
    // The system's name moves to a line of its own rather than being cut.
    <div className="flex flex-wrap items-center justify-between gap-x-2 px-2 text-[11px] whitespace-nowrap text-[#86868B]">
      <span>{safety.safe_mode ? 'Safe Mode（只读）' : '独立运行环境'}</span>
      <span data-testid="footer-os" className="ml-auto uppercase">
        {safety.os}
      </span>
    </div>
  );
}

export function Sidebar() {
  const activeTab = useAppStore((s) => s.activeTab);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  return (
    <aside className="apple-sidebar flex w-[232px] shrink-0 flex-col px-3.5 py-5 select-none">
      <div className="mb-6 flex items-center gap-3 px-2">
        <div className="flex h-9 w-9 items-center justify-center rounded-[11px] bg-gradient-to-b from-[#38A2FF] via-[#007AFF] to-[#3B49DF] shadow-[0_2px_8px_rgba(0,122,255,0.32)]">
          <ShieldCheck size={20} strokeWidth={2} className="text-white" />
        </div>
        <div>
          <div className="text-[14px] font-semibold tracking-[-0.02em] text-[#1D1D1F]">tovrin</div>
          <div className="text-[11px] text-[#86868B]">独立防泄漏护盾</div>
        </div>
      </div>
      <nav className="flex flex-col gap-1">
        {NAV_ITEMS.map(({ id, label, icon: Icon }) => {
          const active = id === activeTab;
          return (
            <button
              key={id}
              type="button"
              aria-current={active ? 'page' : undefined}
              onClick={() => setActiveTab(id)}
              className={`flex w-full items-center gap-2.5 rounded-[10px] px-3 py-2 text-[13px] font-medium transition-colors duration-150 ${
                active
                  ? 'bg-[#007AFF] text-white shadow-[0_1px_4px_rgba(0,122,255,0.3)]'
                  : 'text-[#3A3A3C] hover:bg-black/[0.045] hover:text-[#1D1D1F]'
              }`}
            >
              <Icon size={16} strokeWidth={1.85} className={active ? 'text-white' : 'text-[#6E6E73]'} />
              {label}
            </button>
          );
        })}
      </nav>
      <div className="mt-auto flex flex-col gap-2 pt-4">
        <StatusBox />
        <Footer />
      </div>
    </aside>
  );
}
