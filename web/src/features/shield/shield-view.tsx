import { useState } from 'react';
import {
  ArrowRight,
  Check,
  Copy,
  Link2,
  LoaderCircle,
  Lock,
  Radar,
  RotateCcw,
  Save,
  Shield,
  ShieldCheck,
  TriangleAlert,
} from 'lucide-react';
import { useCopyFeedback } from '../../hooks/use-copy-feedback';
import { defaultIspLanding } from '../../lib/proxy-line';
import { encodeSyncCode } from '../../lib/sync-code';
import type { IspLandingConfig, ServerProfile } from '../../lib/types';
import { isSafeMode, useAppStore } from '../../store/app-store';
import { EnvGuardCard } from './env-guard-card';
import { IspLandingEditor } from './isp-landing-editor';
import { InfoCards, SettingsList } from './shield-settings';

// The landing the page shows: enabled with a non-blank server (the port does not count).
export function shownIspLanding(profile: ServerProfile | null): IspLandingConfig | null {
  const isp = profile?.isp_landing;
  return isp && isp.enabled && isp.server.trim() !== '' ? isp : null;
}

function landingToEdit(profile: ServerProfile | null): IspLandingConfig {
  return profile?.isp_landing ?? { ...defaultIspLanding(), enabled: true };
}

export function ShieldView() {
  const safety = useAppStore((s) => s.safety);
  const profile = useAppStore((s) => s.profile);
  const shield = useAppStore((s) => s.shield);
  const togglingShield = useAppStore((s) => s.togglingShield);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  const toggleShield = useAppStore((s) => s.toggleShield);
  const emergencyRestore = useAppStore((s) => s.emergencyRestore);
  const updateIspLanding = useAppStore((s) => s.updateIspLanding);

  const [editorOpen, setEditorOpen] = useState(false);
  const [draft, setDraft] = useState<IspLandingConfig>(() => landingToEdit(profile));
  const [codeCopied, copyCode] = useCopyFeedback(1800);

  if (!profile) {
    return (
      <div className="flex justify-center pt-16">
        <div className="apple-card flex w-full max-w-[540px] flex-col items-center rounded-[24px] px-8 py-10 text-center">
          <div className="flex h-14 w-14 items-center justify-center rounded-[18px] bg-[#F5F5F7] text-[#86868B]">
            <Shield size={28} strokeWidth={1.9} />
          </div>
          <h2 className="mt-5 text-[20px] font-semibold tracking-[-0.02em]">尚未填写静态 ISP 信息</h2>
          <p className="mt-2 text-[13px] leading-relaxed text-[#6E6E73]">
            在「快速配置」粘贴你的静态住宅 ISP，自动借道本机 VPN 即可一键开启防泄漏护盾。
          </p>
          <button
            type="button"
            onClick={() => setActiveTab('connect')}
            className="mt-6 rounded-full bg-[#007AFF] px-6 py-2.5 text-[13.5px] font-medium text-white hover:bg-[#0066D6]"
          >
            前往快速配置
          </button>
        </div>
      </div>
    );
  }

  const safe = isSafeMode(safety);
  const active = shield?.shield_active ?? false;
  const macos = safety?.os === 'macos';
  const isp = shownIspLanding(profile);
  const firstHop = shield?.local_vpn_target ?? profile.server_ip;
  const toggleDisabled = togglingShield || safe;

  const openEditor = () => {
    setDraft(landingToEdit(profile));
    setEditorOpen(true);
  };

  const save = async () => {
    if (draft.server.trim() === '' || draft.port === 0) return;
    await updateIspLanding({ ...draft, enabled: true });
    setEditorOpen(false);
  };

  const tile = active
    ? 'bg-gradient-to-b from-[#34C759] to-[#248A3D] text-white'
    : safe
      ? 'bg-[#FF9500]/12 text-[#B25000]'
      : 'bg-[#F5F5F7] text-[#86868B]';
  const [title, pill, pillClass] = active
    ? ['护盾已开启', '实时防护中', 'bg-[#34C759]/12 text-[#248A3D]']
    : safe
      ? ['宿主机 Safe Mode', '只读锁定', 'bg-[#FF9500]/12 text-[#B25000]']
      : ['护盾已就绪', '待启动', 'bg-black/[0.05] text-[#6E6E73]'];

  return (
    <div className="flex flex-col gap-5">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div className="min-w-0">
          <h1 className="text-[24px] font-semibold tracking-[-0.028em]">防泄漏护盾</h1>
          <p className="mt-1 text-[13px] text-[#6E6E73]">
            {`${profile.label} · ${macos ? '关闭窗口自动转入顶部菜单栏后台继续防护' : '关闭窗口自动转入系统托盘后台继续防护'}`}
          </p>
        </div>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={() => void copyCode(encodeSyncCode(profile))}
            className="flex items-center gap-1.5 rounded-full border border-black/[0.08] bg-white px-4 py-2 text-[12.5px] font-medium text-[#1D1D1F] hover:bg-[#F5F5F7]"
          >
            {codeCopied ? <Check size={14} className="text-[#34C759]" /> : <Copy size={14} />}
            {codeCopied ? '已复制同步码' : '复制同步码'}
          </button>
          <button
            type="button"
            onClick={() => {
              if (!togglingShield) void emergencyRestore();
            }}
            className="flex items-center gap-1.5 rounded-full bg-[#FF3B30]/10 px-4 py-2 text-[12.5px] font-medium text-[#D70015] hover:bg-[#FF3B30]/15"
          >
            <RotateCcw size={14} />
            紧急恢复网络
          </button>
        </div>
      </header>

      <section className="apple-card rounded-[24px] p-6">
        <div className="flex flex-wrap items-center gap-5">
          <div className={`flex h-16 w-16 shrink-0 items-center justify-center rounded-[20px] ${tile}`}>
            {active ? <ShieldCheck size={30} /> : safe ? <Lock size={28} /> : <Shield size={30} />}
          </div>
          <div className="min-w-0 flex-1">
            <div className="flex flex-wrap items-center gap-2">
              <h2 className="text-[19px] font-semibold tracking-[-0.02em]">{title}</h2>
              <span className={`rounded-full px-2.5 py-0.5 text-[11.5px] font-medium ${pillClass}`}>{pill}</span>
            </div>
            <p className="mt-1 font-mono text-[12.5px] text-[#6E6E73] [overflow-wrap:anywhere]">
              {`预期 Claude 落地 IP：${isp ? isp.server : '未配置'}`}
            </p>
          </div>
          <div className="flex gap-2">
            <button
              type="button"
              onClick={() => setActiveTab('check')}
              className="flex items-center gap-1.5 rounded-full bg-[#F5F5F7] px-4 py-2.5 text-[13px] font-medium text-[#1D1D1F] hover:bg-black/[0.07]"
            >
              <Radar size={15} />
              标准体检
            </button>
            <button
              type="button"
              disabled={toggleDisabled}
              onClick={() => void toggleShield(!active)}
              className={`flex items-center gap-1.5 rounded-full px-5 py-2.5 text-[13px] font-medium disabled:cursor-not-allowed disabled:opacity-45 ${
                active
                  ? 'bg-[#F5F5F7] text-[#D70015] enabled:hover:bg-black/[0.07]'
                  : 'bg-[#007AFF] text-white shadow-[0_3px_12px_rgba(0,122,255,0.28)] enabled:hover:bg-[#0066D6]'
              }`}
            >
              {togglingShield && <LoaderCircle size={15} className="animate-spin" />}
              {active ? '关闭护盾' : '开启护盾'}
            </button>
          </div>
        </div>

        <div className="mt-5 flex flex-wrap items-center gap-2 rounded-[16px] bg-[#F5F5F7] px-4 py-3 text-[12px]">
          <span className="rounded-full bg-white px-3 py-1 font-medium shadow-[0_1px_2px_rgba(0,0,0,0.05)]">本机</span>
          <ArrowRight size={14} className="text-[#AEAEB2]" />
          <span className="rounded-full bg-white px-3 py-1 font-mono text-[#007AFF] shadow-[0_1px_2px_rgba(0,0,0,0.05)]">
            {`本机 VPN · ${firstHop}`}
          </span>
          <ArrowRight size={14} className="text-[#AEAEB2]" />
          {isp && (
            <span className="rounded-full bg-[#34C759]/15 px-3 py-1 font-mono font-medium text-[#1D6F34]">
              {`静态 ISP · ${isp.server}:${isp.port} (${isp.protocol.toUpperCase()})`}
            </span>
          )}
          <ArrowRight size={14} className="text-[#AEAEB2]" />
          <span className="rounded-full bg-white px-3 py-1 font-medium shadow-[0_1px_2px_rgba(0,0,0,0.05)]">Claude</span>
          <button
            type="button"
            onClick={openEditor}
            className="ml-auto flex items-center gap-1 text-[12.5px] font-medium text-[#007AFF] hover:text-[#0066D6]"
          >
            <Link2 size={14} />
            更换 ISP
          </button>
        </div>

        {editorOpen && (
          <div className="mt-4">
            <IspLandingEditor value={draft} onChange={setDraft} />
            <div className="mt-3 flex justify-end gap-2">
              <button
                type="button"
                onClick={() => setEditorOpen(false)}
                className="rounded-full bg-[#F5F5F7] px-4 py-2 text-[12.5px] font-medium text-[#1D1D1F] hover:bg-black/[0.07]"
              >
                取消
              </button>
              <button
                type="button"
                onClick={() => void save()}
                className="flex items-center gap-1.5 rounded-full bg-[#007AFF] px-4 py-2 text-[12.5px] font-medium text-white hover:bg-[#0066D6]"
              >
                <Save size={14} />
                保存并自动识别协议
              </button>
            </div>
          </div>
        )}

        {safe && (
          <div className="mt-4 flex items-start gap-2 rounded-[14px] border border-[#FF9500]/25 bg-[#FF9500]/10 px-4 py-3 text-[12.5px] leading-relaxed text-[#B25000]">
            <TriangleAlert size={16} className="mt-0.5 shrink-0 text-[#FF9500]" />
            <p>
              <strong className="font-semibold">宿主机保护已锁定：</strong>
              {safety?.reason ?? ''}
            </p>
          </div>
        )}
      </section>

      <SettingsList />
      <InfoCards />
      <EnvGuardCard />
    </div>
  );
}
