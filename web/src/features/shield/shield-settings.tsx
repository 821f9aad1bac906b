import type { ReactNode } from 'react';
import { Activity, Check, Copy, FileCode2, Shield, Terminal, Wifi } from 'lucide-react';
import { useCopyFeedback } from '../../hooks/use-copy-feedback';
import type { RoutingMode } from '../../lib/types';
import { useAppStore } from '../../store/app-store';
import { Segmented } from './segmented';

const PROXY_EXPORT = 'export HTTP_PROXY=http://127.0.0.1:17890 HTTPS_PROXY=http://127.0.0.1:17890';

const MODES: { value: RoutingMode; label: string }[] = [
  { value: 'rule', label: '规则模式' },
  { value: 'global', label: '全局严格' },
];

export function SettingsList() {
  const profile = useAppStore((s) => s.profile);
  const shield = useAppStore((s) => s.shield);
  const setRoutingMode = useAppStore((s) => s.setRoutingMode);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  const [copied, copy] = useCopyFeedback(1800);

  const mode = shield?.routing_mode ?? profile?.routing_mode ?? 'rule';

  return (
    <section className="apple-card divide-y divide-black/[0.06] rounded-[20px]">
      <div className="flex flex-wrap items-center justify-between gap-4 px-6 py-4">
        <div className="min-w-0 flex-1">
          <div className="text-[14px] font-medium">流量分流模式</div>
          <div className="mt-0.5 text-[12px] text-[#6E6E73]">
            {mode === 'rule'
              ? '规则模式：国内与苹果直连，Claude 严锁静态 ISP，普通海外走本机 VPN（不耗 ISP 流量）'
              : '全局严格模式：除局域网外，全部外部连接强制走独享静态 ISP 出口'}
          </div>
        </div>
        <Segmented options={MODES} value={mode} onSelect={(m) => void setRoutingMode(m)} />
      </div>
      <div className="flex flex-wrap items-center justify-between gap-4 px-6 py-4">
        <div className="flex items-center gap-2 text-[14px] font-medium">
          <Terminal size={16} className="text-[#6E6E73]" />
          Claude Code 终端代理变量
        </div>
        <button
          type="button"
          onClick={() => void copy(PROXY_EXPORT)}
          className="flex items-center gap-1.5 rounded-full bg-[#F5F5F7] px-3.5 py-1.5 text-[12px] text-[#1D1D1F] hover:bg-black/[0.07]"
        >
          {copied ? <Check size={14} className="text-[#34C759]" /> : <Copy size={14} />}
          {copied ? (
            '已复制命令'
          ) : (
            <span>
              复制 <span className="font-mono">HTTPS_PROXY=127.0.0.1:17890</span>
            </span>
          )}
        </button>
      </div>
      <div className="flex flex-wrap items-center justify-between gap-4 px-6 py-4">
        <div className="text-[14px] font-medium">规则透明度审查</div>
        <button
          type="button"
          onClick={() => setActiveTab('templates')}
          className="flex items-center gap-1.5 text-[12.5px] font-medium text-[#007AFF] hover:text-[#0066D6]"
        >
          <FileCode2 size={14} />
          查看生成的 mihomo 分流规则
        </button>
      </div>
    </section>
  );
}

function Card({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <div className="apple-card flex flex-col rounded-[18px] p-5">
      <div className="mb-3 flex items-center gap-2 text-[13.5px] font-semibold">
        {icon}
        {title}
      </div>
      <div className="flex flex-1 flex-col gap-2">{children}</div>
    </div>
  );
}

// A value too long to stand beside its label takes the next line, and one
// too long for the card wraps there rather than being cut; monospace is for
// addresses, ports and protocols only.
function Row({
  label,
  children,
  mono = false,
  className = 'text-[#1D1D1F]',
}: {
  label: string;
  children: ReactNode;
  mono?: boolean;
  className?: string;
}) {
  return (
    <div className="flex flex-wrap items-start justify-between gap-x-3 text-[12.5px]">
      <span className="shrink-0 text-[#86868B]">{label}</span>
      <span
        data-testid="card-value"
        className={`ml-auto min-w-0 text-right font-medium [overflow-wrap:anywhere] ${mono ? 'font-mono' : ''} ${className}`}
      >
        {children}
      </span>
    </div>
  );
}

export function InfoCards() {
  const safety = useAppStore((s) => s.safety);
  const profile = useAppStore((s) => s.profile);
  const shield = useAppStore((s) => s.shield);
  const portProbe = useAppStore((s) => s.portProbe);
  const probeCurrentServerPort = useAppStore((s) => s.probeCurrentServerPort);

  const vpn = profile?.local_vpn ?? null;
  const address = vpn ? `${vpn.host}:${vpn.port}` : (profile?.server_ip ?? '');
  const protocol = (vpn?.protocol ?? 'auto').toUpperCase();

  return (
    // Side by side only when the column itself leaves each card room for its values.
    <div className="@container">
      <div className="grid grid-cols-1 gap-4 @min-[720px]:grid-cols-3">
        <Card icon={<Wifi size={16} className="text-[#007AFF]" />} title="本机 VPN 前置中转">
          <Row label="通道地址" mono>{address}</Row>
          <Row label="识别协议" mono>{protocol}</Row>
          <button
            type="button"
            onClick={() => void probeCurrentServerPort()}
            className="mt-auto w-full rounded-full bg-[#F5F5F7] py-2 text-[12.5px] font-medium text-[#007AFF] hover:bg-[#007AFF]/10"
          >
            测试本机 VPN 端口
          </button>
          {portProbe &&
            (portProbe.reachable ? (
              <div className="text-[12px] font-medium text-[#248A3D]">{`畅通（${portProbe.latency_ms ?? 0} ms）`}</div>
            ) : (
              <div className="text-[12px] text-[#B25000]">{portProbe.error}</div>
            ))}
        </Card>
        <Card icon={<Activity size={16} className="text-[#34C759]" />} title="内置 mihomo 内核">
          {safety?.mihomo_binary_found ? (
            <Row label="内核文件" className="text-[#248A3D]">已就绪</Row>
          ) : (
            <Row label="内核文件" className="text-[#B25000]">缺失</Row>
          )}
          <Row label="进程状态">{shield?.mihomo_running ? '运行中' : '待命'}</Row>
          <Row label="护盾端口" mono>17890 / 19090</Row>
        </Card>
        <Card icon={<Shield size={16} className="text-[#5856D6]" />} title="系统代理与后台常驻">
          <Row label="接管地址" mono>127.0.0.1:17890</Row>
          {shield?.sysproxy_active ? (
            <Row label="接管状态" className="text-[#248A3D]">已接管</Row>
          ) : (
            <Row label="接管状态" className="text-[#86868B]">未开启</Row>
          )}
          <Row label="关闭窗口行为">{safety?.os === 'macos' ? '菜单栏后台运行' : '托盘后台运行'}</Row>
        </Card>
      </div>
    </div>
  );
}
