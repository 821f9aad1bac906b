import { useState } from 'react';
import { ArrowRight, Check, CircleCheck, Copy } from 'lucide-react';
import { useCopyFeedback } from '../../hooks/use-copy-feedback';
import { encodeSyncCode } from '../../lib/sync-code';
import type { ServerProfile } from '../../lib/types';
import { useAppStore } from '../../store/app-store';
import { ConnectForm } from './connect-form';
import { ImportForm, useImportState } from './import-form';
import { useConnectForm } from './use-connect-form';

export function ConnectView() {
  const profile = useAppStore((s) => s.profile);
  const detectedVpn = useAppStore((s) => s.detectedVpn);
  const form = useConnectForm(detectedVpn);
  const importState = useImportState();
  const [editing, setEditing] = useState(false);

  if (profile && !editing) return <Summary profile={profile} onEdit={() => setEditing(true)} />;

  return (
    <div className="mx-auto flex w-full max-w-[580px] flex-col gap-6 pb-10 pt-5">
      <ConnectForm form={form} editing={editing} setEditing={setEditing} />
      <ImportForm state={importState} />
    </div>
  );
}

function Summary({ profile, onEdit }: { profile: ServerProfile; onEdit(): void }) {
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  const unbindServer = useAppStore((s) => s.unbindServer);
  const [copied, copy] = useCopyFeedback(2000);

  const isp = profile.isp_landing;
  const shownIsp = isp && isp.enabled && isp.server.trim() !== '' ? isp : null;
  const whitePill = 'rounded-full bg-white px-3 py-1 shadow-[0_1px_2px_rgba(0,0,0,0.05)]';
  const arrow = <ArrowRight size={14} className="text-[#AEAEB2]" />;

  return (
    <div className="mx-auto flex w-full max-w-[580px] flex-col gap-6 pt-8">
      <div className="apple-card rounded-[24px] p-8 text-center">
        <div className="mx-auto flex h-14 w-14 items-center justify-center rounded-[18px] bg-[#34C759]/12">
          <CircleCheck size={28} strokeWidth={1.9} className="text-[#248A3D]" />
        </div>
        <h2 className="mt-4 text-[22px] font-semibold tracking-[-0.025em]">{profile.label}</h2>
        <p className="mt-1.5 text-[13px] text-[#6E6E73]">
          已自动串联本机 VPN，Claude 流量已严格锁定至你的独享静态住宅 ISP
        </p>
        <div className="mt-6 flex flex-wrap items-center justify-center gap-2 rounded-[16px] bg-[#F5F5F7] px-4 py-3 text-[12px]">
          <span className={`${whitePill} font-medium text-[#1D1D1F]`}>本机</span>
          {arrow}
          <span className={`${whitePill} font-mono text-[#007AFF]`}>{`本机 VPN · ${profile.server_ip}`}</span>
          {arrow}
          {shownIsp && (
            <>
              <span className="rounded-full bg-[#34C759]/15 px-3 py-1 font-mono font-medium text-[#1D6F34]">
                {`静态 ISP · ${shownIsp.server} (${shownIsp.protocol.toUpperCase()})`}
              </span>
              {arrow}
            </>
          )}
          <span className={`${whitePill} font-medium text-[#1D1D1F]`}>Claude</span>
        </div>
        <div className="mt-7 flex justify-center gap-3">
          <button
            type="button"
            onClick={() => setActiveTab('shield')}
            className="flex items-center gap-1.5 rounded-full bg-[#007AFF] px-5 py-2.5 text-[14px] font-medium text-white shadow-[0_2px_10px_rgba(0,122,255,0.28)] hover:bg-[#0066D6]"
          >
            前往防泄漏护盾
            <ArrowRight size={16} />
          </button>
          <button
            type="button"
            onClick={() => void copy(encodeSyncCode(profile))}
            className="flex items-center gap-1.5 rounded-full border border-black/[0.08] bg-white px-4 py-2.5 text-[13px] font-medium text-[#1D1D1F] hover:bg-[#F5F5F7]"
          >
            {copied ? <Check size={15} className="text-[#34C759]" /> : <Copy size={15} />}
            {copied ? '已复制同步码' : '复制同步码'}
          </button>
        </div>
      </div>
      <div className="flex items-center justify-center gap-6 text-[12.5px] text-[#6E6E73]">
        <button type="button" onClick={onEdit} className="hover:text-[#007AFF]">
          更换静态 ISP
        </button>
        <span className="text-[#D2D2D7]">|</span>
        <button type="button" onClick={() => void unbindServer()} className="hover:text-[#FF3B30]">
          清除当前配置
        </button>
      </div>
    </div>
  );
}
