import type { FormEvent } from 'react';
import {
  ArrowRight,
  ChevronDown,
  ChevronRight,
  Eye,
  EyeOff,
  LoaderCircle,
  RefreshCw,
  ShieldCheck,
  Sparkles,
  Wifi,
} from 'lucide-react';
import type { IspProtocol, IspScope } from '../../lib/types';
import { useAppStore } from '../../store/app-store';
import type { ConnectForm as FormState } from './use-connect-form';

interface Props {
  form: FormState;
  editing: boolean;
  setEditing(on: boolean): void;
}

const SCOPES: { value: IspScope; label: string }[] = [
  { value: 'ai_only', label: '仅 Claude/AI（省流量）' },
  { value: 'all_overseas', label: '全部海外' },
];

const smallField =
  'w-full rounded-[9px] border border-black/10 bg-[#F9F9FB] px-2.5 py-1.5 font-mono text-[12px] outline-none focus:border-[#007AFF] focus:bg-white';
const splitField =
  'w-full rounded-[10px] border border-black/10 bg-[#F9F9FB] px-3 py-2 font-mono text-[13px] outline-none placeholder:text-[#AEAEB2] focus:border-[#007AFF] focus:bg-white';

export function ConnectForm({ form: f, editing, setEditing }: Props) {
  const safety = useAppStore((s) => s.safety);
  const profile = useAppStore((s) => s.profile);
  const togglingShield = useAppStore((s) => s.togglingShield);
  const setupLocalVpnIsp = useAppStore((s) => s.setupLocalVpnIsp);

  const submitDisabled = togglingShield || !f.ispRecord;

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!f.ispRecord || togglingShield) return;
    const input = { isp_landing: f.ispRecord, local_vpn: f.firstHop(), routing_mode: 'rule' as const, label: null };
    setEditing(false);
    void setupLocalVpnIsp(input, true);
  };

  return (
    <>
      <header className="flex flex-col items-center text-center">
        <div className="flex h-14 w-14 items-center justify-center rounded-[18px] bg-gradient-to-b from-[#38A2FF] via-[#007AFF] to-[#3B49DF] shadow-[0_8px_22px_rgba(0,122,255,0.28)]">
          <ShieldCheck size={28} strokeWidth={1.9} className="text-white" />
        </div>
        <h1 className="mt-4 text-[26px] font-semibold tracking-[-0.03em]">填入静态 ISP，一键锁定纯净出口</h1>
        <p className="mt-1.5 text-[13.5px] text-[#6E6E73]">
          自动借道你电脑上已开启的 VPN 串联独享静态住宅 IP，自动识别代理协议
        </p>
      </header>

      <form onSubmit={submit} className="flex flex-col gap-4">
        <LocalVpnCard form={f} />
        <IspCard form={f} />
        <button
          type="submit"
          disabled={submitDisabled}
          className="flex w-full items-center justify-center gap-2 rounded-[14px] bg-[#007AFF] py-3 text-[15px] font-medium text-white shadow-[0_4px_14px_rgba(0,122,255,0.28)] enabled:hover:bg-[#0066D6] disabled:cursor-not-allowed disabled:opacity-45"
        >
          {togglingShield ? (
            <>
              <LoaderCircle size={18} className="animate-spin" />
              正在自动识别协议并开启护盾...
            </>
          ) : (
            <>
              {safety?.safe_mode ? '保存静态 ISP 并预览规则' : '保存并开启防泄漏护盾'}
              <ArrowRight size={18} />
            </>
          )}
        </button>
        {editing && profile && (
          <button
            type="button"
            onClick={() => setEditing(false)}
            className="mx-auto text-[12.5px] text-[#6E6E73] hover:text-[#1D1D1F]"
          >
            取消修改，返回当前配置
          </button>
        )}
      </form>
    </>
  );
}

function LocalVpnCard({ form: f }: { form: FormState }) {
  const detectedVpn = useAppStore((s) => s.detectedVpn);
  const detectingVpn = useAppStore((s) => s.detectingVpn);
  const detectLocalVpn = useAppStore((s) => s.detectLocalVpn);

  const found = detectedVpn?.detected ?? false;
  const [badge, badgeClass] = found
    ? ['已自动就绪', 'bg-[#34C759]/12 text-[#248A3D]']
    : detectingVpn
      ? ['检测中', 'bg-[#007AFF]/10 text-[#007AFF]']
      : ['未检测到', 'bg-[#FF9500]/12 text-[#B25000]'];

  return (
    <div className="apple-card rounded-[18px] px-5 py-3.5">
      <div className="flex items-center gap-3">
        <div
          className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-[12px] ${
            found ? 'bg-[#34C759]/12 text-[#248A3D]' : 'bg-[#FF9500]/12 text-[#B25000]'
          }`}
        >
          <Wifi size={18} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="text-[13px] font-medium">本机 VPN 前置通道</span>
            <span className={`rounded-full px-2 py-px text-[10.5px] font-medium ${badgeClass}`}>{badge}</span>
          </div>
          <div className="mt-0.5 truncate text-[12px] text-[#6E6E73]">
            {detectedVpn ? detectedVpn.detail : '正在自动扫描本机已开启的 VPN...'}
          </div>
        </div>
        <button
          type="button"
          disabled={detectingVpn}
          onClick={() => void detectLocalVpn()}
          className="flex shrink-0 items-center gap-1.5 rounded-full bg-[#F5F5F7] px-3 py-1.5 text-[12px] font-medium text-[#007AFF] enabled:hover:bg-[#007AFF]/10 disabled:opacity-50"
        >
          <RefreshCw size={13} className={detectingVpn ? 'animate-spin' : undefined} />
          重新检测
        </button>
      </div>
      <div className="mt-3 border-t border-black/[0.06] pt-2.5">
        <button
          type="button"
          onClick={() => f.setManualOpen(!f.manualOpen)}
          className="flex items-center gap-1 text-[11.5px] text-[#86868B] hover:text-[#1D1D1F]"
        >
          {f.manualOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
          手动指定本机 VPN 端口（自动识别正常时无需修改）
        </button>
        {f.manualOpen && (
          <div className="mt-2.5 grid grid-cols-[2fr_1fr_1fr] gap-2.5">
            <label className="block">
              <span className="mb-1 block text-[11px] text-[#6E6E73]">地址</span>
              <input className={smallField} value={f.manualHost} onChange={(e) => f.setManualHost(e.target.value)} />
            </label>
            <label className="block">
              <span className="mb-1 block text-[11px] text-[#6E6E73]">端口</span>
              <input
                type="number"
                className={smallField}
                value={f.manualPort}
                onChange={(e) => f.setManualPort(e.target.value)}
              />
            </label>
            <label className="block">
              <span className="mb-1 block text-[11px] text-[#6E6E73]">协议</span>
              <select
                className={smallField}
                value={f.manualProtocol}
                onChange={(e) => f.setManualProtocol(e.target.value as IspProtocol)}
              >
                <option value="socks5">SOCKS5</option>
                <option value="http">HTTP</option>
              </select>
            </label>
          </div>
        )}
      </div>
    </div>
  );
}

function IspCard({ form: f }: { form: FormState }) {
  return (
    <div className="apple-card divide-y divide-black/[0.06] rounded-[20px]">
      <div className="px-5 py-4">
        <div className="flex items-center justify-between gap-3">
          <span className="text-[13.5px] font-medium">静态住宅 ISP 信息</span>
          <button
            type="button"
            onClick={f.toggleSplit}
            className="text-[12px] font-medium text-[#007AFF] hover:text-[#0066D6]"
          >
            {f.split ? '切回一行快速粘贴' : '展开分项填写'}
          </button>
        </div>
        {f.split ? <SplitFields form={f} /> : <LineField form={f} />}
      </div>
      <div className="flex items-center justify-between gap-4 px-5 py-3.5">
        <div className="min-w-0">
          <div className="text-[13px] font-medium">静态 ISP 保护范围</div>
          <div className="mt-0.5 text-[11px] text-[#86868B]">
            推荐「仅 Claude/AI」，其余日常外网走原有 VPN，大幅节省 ISP 流量
          </div>
        </div>
        <div className="inline-flex shrink-0 rounded-[9px] bg-[#E5E5EA]/85 p-0.5 text-[12px]">
          {SCOPES.map((o) => (
            <button
              key={o.value}
              type="button"
              aria-pressed={o.value === f.scope}
              onClick={() => f.setScope(o.value)}
              className={
                o.value === f.scope
                  ? 'rounded-[7px] bg-white px-3 py-1 text-[#1D1D1F] shadow-[0_1px_2px_rgba(0,0,0,0.1)]'
                  : 'rounded-[7px] px-3 py-1 text-[#6E6E73]'
              }
            >
              {o.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

function LineField({ form: f }: { form: FormState }) {
  const p = f.parsed;
  return (
    <div className="mt-3">
      <input
        aria-label="静态 ISP 连接串"
        value={f.line}
        onChange={(e) => f.setLine(e.target.value)}
        placeholder="请粘贴ISP的IP地址:端口:用户名:密码"
        className="w-full rounded-[12px] border border-black/10 bg-[#F9F9FB] px-3.5 py-2.5 font-mono text-[13.5px] outline-none placeholder:text-[#AEAEB2] focus:border-[#007AFF] focus:bg-white focus:ring-2 focus:ring-[#007AFF]/15"
      />
      {p ? (
        <div className="mt-2 flex items-center justify-between gap-3 rounded-[11px] bg-[#34C759]/10 px-3 py-2 text-[12px] text-[#1D6F34]">
          <span className="flex min-w-0 items-center gap-1.5">
            <Sparkles size={14} className="shrink-0" />
            <span className="truncate">{`已识别：${p.server}:${p.port}${p.username !== null ? ' · 含账密' : ''}`}</span>
          </span>
          <span className="shrink-0 text-[11px] text-[#248A3D]">
            {p.explicitProtocol ? `协议：${p.protocol.toUpperCase()}` : '启动时自动探测 HTTP / SOCKS5'}
          </span>
        </div>
      ) : f.line.trim() !== '' ? (
        <div className="mt-2 text-[12px] text-[#FF3B30]">格式暂未识别，请按「IP地址:端口:用户名:密码」完整粘贴</div>
      ) : (
        <div className="mt-2 text-[11.5px] text-[#86868B]">
          支持直接复制代理商提供的连接字符串，程序将自动探测并匹配 HTTP / SOCKS5 协议
        </div>
      )}
    </div>
  );
}

function SplitFields({ form: f }: { form: FormState }) {
  return (
    <div className="mt-3 flex flex-col gap-2.5">
      <div className="grid grid-cols-3 gap-2.5">
        <label className="col-span-2 block">
          <span className="mb-1 block text-[11px] text-[#6E6E73]">ISP IP / 主机</span>
          <input
            className={splitField}
            placeholder="IP 地址或主机名"
            value={f.ispHost}
            onChange={(e) => f.setIspHost(e.target.value)}
          />
        </label>
        <label className="block">
          <span className="mb-1 block text-[11px] text-[#6E6E73]">端口</span>
          <input
            type="number"
            className={splitField}
            placeholder="端口号"
            value={f.ispPort}
            onChange={(e) => f.setIspPort(e.target.value)}
          />
        </label>
      </div>
      <div className="grid grid-cols-2 gap-2.5">
        <label className="block">
          <span className="mb-1 block text-[11px] text-[#6E6E73]">用户名</span>
          <input
            className={splitField}
            placeholder="代理用户名"
            value={f.username}
            onChange={(e) => f.setUsername(e.target.value)}
          />
        </label>
        <label className="block">
          <span className="mb-1 block text-[11px] text-[#6E6E73]">密码</span>
          <span className="relative block">
            <input
              type={f.passwordShown ? 'text' : 'password'}
              className={`${splitField} pr-9`}
              placeholder="代理密码"
              value={f.password}
              onChange={(e) => f.setPassword(e.target.value)}
            />
            <button
              type="button"
              aria-label={f.passwordShown ? '隐藏密码' : '显示密码'}
              onClick={() => f.setPasswordShown(!f.passwordShown)}
              className="absolute inset-y-0 right-2 flex items-center text-[#86868B] hover:text-[#1D1D1F]"
            >
              {f.passwordShown ? <EyeOff size={15} /> : <Eye size={15} />}
            </button>
          </span>
        </label>
      </div>
    </div>
  );
}
