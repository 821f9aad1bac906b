import { useState } from 'react';
import { ClipboardPaste, Sparkles } from 'lucide-react';
import { parseProxyLine } from '../../lib/proxy-line';
import type { IspLandingConfig, IspScope } from '../../lib/types';
import { Segmented } from './segmented';

interface Props {
  value: IspLandingConfig;
  onChange(next: IspLandingConfig): void;
}

const SCOPES: { value: IspScope; label: string }[] = [
  { value: 'ai_only', label: '仅 Claude/AI（省流量）' },
  { value: 'all_overseas', label: '全部海外' },
];

// Empty or not a number reads as 0; anything else goes out as typed and the
// native side refuses what is out of range.
function portFromText(text: string): number {
  if (text.trim() === '') return 0;
  const n = Number(text);
  return Number.isNaN(n) ? 0 : n;
}

function trimmedOrNull(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}

const inputClass =
  'w-full rounded-[10px] border border-black/10 bg-white px-3 py-2 font-mono text-[13px] text-[#1D1D1F] outline-none placeholder:text-[#AEAEB2] focus:border-[#007AFF]';
const labelClass = 'mb-1 block text-[11.5px] font-medium text-[#6E6E73]';

export function IspLandingEditor({ value, onChange }: Props) {
  const [pasteText, setPasteText] = useState('');
  const [pasteHint, setPasteHint] = useState<string | null>(null);

  const recognise = () => {
    const parsed = parseProxyLine(pasteText);
    if (!parsed) {
      setPasteHint('未识别到格式，请粘贴 ISP 的 IP地址:端口:用户名:密码');
      return;
    }
    onChange({
      ...value,
      enabled: true,
      protocol: parsed.protocol,
      explicit_protocol: parsed.explicitProtocol,
      server: parsed.server,
      port: parsed.port,
      username: parsed.username,
      password: parsed.password,
    });
    setPasteHint(`已提取：${parsed.server}:${parsed.port}（保存时将自动识别代理协议）`);
    setPasteText('');
  };

  return (
    <div className="rounded-[16px] border border-black/[0.06] bg-[#F9F9FB] p-4">
      <div className="text-[14px] font-semibold text-[#1D1D1F]">静态住宅 ISP 配置</div>
      <div className="mt-0.5 text-[12px] text-[#6E6E73]">通过本机 VPN 自动串联，保存时自动识别代理协议</div>

      <div className="mt-4">
        <label htmlFor="isp-paste" className="mb-1 flex items-center gap-1.5 text-[11.5px] font-medium text-[#007AFF]">
          <Sparkles size={13} />
          一行快速粘贴识别
        </label>
        <div className="flex gap-2">
          <input
            id="isp-paste"
            className={inputClass}
            placeholder="请粘贴ISP的IP地址:端口:用户名:密码"
            value={pasteText}
            onChange={(e) => {
              setPasteText(e.target.value);
              setPasteHint(null);
            }}
          />
          <button
            type="button"
            onClick={recognise}
            className="flex shrink-0 items-center gap-1.5 rounded-full bg-[#007AFF] px-4 text-[12.5px] font-medium text-white hover:bg-[#0066D6]"
          >
            <ClipboardPaste size={14} />
            识别
          </button>
        </div>
        {pasteHint !== null && <div className="mt-1.5 text-[11.5px] text-[#6E6E73]">{pasteHint}</div>}
      </div>

      <div className="mt-4 grid grid-cols-3 gap-3">
        <div className="col-span-2">
          <label htmlFor="isp-server" className={labelClass}>静态 ISP 地址 / 主机</label>
          <input
            id="isp-server"
            className={inputClass}
            placeholder="IP 地址或主机名"
            value={value.server}
            onChange={(e) => onChange({ ...value, server: e.target.value, enabled: true, explicit_protocol: false })}
          />
        </div>
        <div>
          <label htmlFor="isp-port" className={labelClass}>端口</label>
          <input
            id="isp-port"
            type="number"
            className={inputClass}
            placeholder="端口号"
            value={String(value.port)}
            onChange={(e) =>
              onChange({ ...value, port: portFromText(e.target.value), enabled: true, explicit_protocol: false })
            }
          />
        </div>
      </div>
      <div className="mt-3 grid grid-cols-2 gap-3">
        <div>
          <label htmlFor="isp-username" className={labelClass}>用户名（免密可留空）</label>
          <input
            id="isp-username"
            className={inputClass}
            value={value.username ?? ''}
            onChange={(e) => onChange({ ...value, username: trimmedOrNull(e.target.value), enabled: true })}
          />
        </div>
        <div>
          <label htmlFor="isp-password" className={labelClass}>密码</label>
          <input
            id="isp-password"
            type="password"
            className={inputClass}
            value={value.password ?? ''}
            onChange={(e) => onChange({ ...value, password: trimmedOrNull(e.target.value), enabled: true })}
          />
        </div>
      </div>

      <div className="mt-4 flex items-center justify-between gap-3">
        <span className="text-[12.5px] font-medium text-[#1D1D1F]">分流范围</span>
        <Segmented options={SCOPES} value={value.scope} onSelect={(scope) => onChange({ ...value, scope })} />
      </div>
    </div>
  );
}
