import type { ReactNode } from 'react';
import { ExternalLink, LoaderCircle, Radar, RefreshCw } from 'lucide-react';
import { Api } from '../../lib/api-client';
import { EXIT_IP_CHECK_URL } from '../../lib/endpoints';
import type { HealthCheckReport } from '../../lib/types';
import { useAppStore } from '../../store/app-store';
import { StatusChip } from './status-chip';

// The AI service's web host, whose trace page the native check reads.
const AI_WEB_HOST = 'claude.ai';

// "https://host/claude/" reads "host/claude" in the heading.
const CHECK_PAGE_NAME = EXIT_IP_CHECK_URL.replace(/^[a-z]+:\/\//i, '').replace(/\/$/, '');

// The window and browser buttons report nothing, whatever happens.
const quietly = (run: () => Promise<unknown>) => () => {
  run().catch(() => undefined);
};

export function HealthCheckView() {
  const healthReport = useAppStore((s) => s.healthReport);
  const checkingHealth = useAppStore((s) => s.checkingHealth);
  const profile = useAppStore((s) => s.profile);
  const runHealthCheck = useAppStore((s) => s.runHealthCheck);

  const isp = profile?.isp_landing;
  const shownIsp = isp && isp.enabled && isp.server.trim() !== '' ? isp : null;

  return (
    <div className="flex flex-col gap-5">
      <header>
        <h1 className="text-[24px] font-semibold tracking-[-0.028em]">标准体检</h1>
        <p className="mt-1 text-[13px] text-[#6E6E73]">起飞前确认出口纯净度、地区归属、WebRTC 与 DNS 零泄漏</p>
      </header>

      <section className="apple-card flex flex-wrap items-center justify-between gap-4 rounded-[22px] p-6">
        <div className="flex min-w-0 flex-col gap-1">
          <span className="text-[12px] font-medium text-[#007AFF]">权威环境复核 · 内置原生视窗</span>
          <h2 className="text-[18px] font-semibold tracking-[-0.02em]">{`${CHECK_PAGE_NAME} 标准检测`}</h2>
          <p className="max-w-[36rem] text-[12.5px] text-[#6E6E73]">
            通过内置原生 WebView 核验 IP 信任分、住宅/机房识别、Cloudflare 出口、WebRTC 与 DNS 泄漏。
          </p>
        </div>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={quietly(() => Api.openClaudeIpCheckWindow())}
            className="flex items-center gap-1.5 rounded-full bg-[#007AFF] px-4 py-2 text-[13.5px] font-medium text-white shadow-[0_3px_12px_rgba(0,122,255,0.28)] hover:bg-[#0066D6]"
          >
            <Radar size={15} />
            打开检测视窗
          </button>
          <button
            type="button"
            onClick={quietly(() => Api.reloadClaudeIpCheckWindow())}
            className="flex items-center gap-1.5 rounded-full border border-black/[0.08] bg-white px-4 py-2 text-[12.5px] font-medium text-[#1D1D1F]"
          >
            <RefreshCw size={14} />
            刷新
          </button>
          <button
            type="button"
            onClick={quietly(() => Api.openExternalUrl(EXIT_IP_CHECK_URL))}
            className="flex items-center gap-1.5 rounded-full px-3 py-2 text-[12.5px] text-[#6E6E73] hover:bg-black/[0.04] hover:text-[#1D1D1F]"
          >
            <ExternalLink size={14} />
            浏览器打开
          </button>
        </div>
      </section>

      <section className="apple-card overflow-hidden rounded-[22px]">
        <div className="flex items-center justify-between gap-4 border-b border-black/[0.06] px-6 py-4">
          <div className="min-w-0">
            <h2 className="text-[15px] font-semibold">本地原生快速自检</h2>
            <p className="mt-0.5 text-[12px] text-[#6E6E73]">{`核验出口锁定、防漂移回落、${AI_WEB_HOST} Trace 地区与 IPv6 阻断`}</p>
          </div>
          <button
            type="button"
            disabled={checkingHealth}
            onClick={() => void runHealthCheck()}
            className="flex shrink-0 items-center gap-1.5 rounded-full bg-[#F5F5F7] px-4 py-2 text-[12.5px] font-medium text-[#007AFF] enabled:hover:bg-[#007AFF]/10 disabled:opacity-50"
          >
            {checkingHealth ? <LoaderCircle size={14} className="animate-spin" /> : <RefreshCw size={14} />}
            {checkingHealth ? '检测中...' : '立即自检'}
          </button>
        </div>
        {healthReport ? (
          <ReportBody report={healthReport} />
        ) : (
          <div className="px-6 py-12 text-center text-[13px] text-[#86868B]">
            <p>点击右上角「立即自检」，2 秒内完成全套只读防泄漏校验。</p>
            {shownIsp && (
              <p className="mt-2 font-mono text-[11.5px] text-[#AEAEB2]">{`比对基准：静态 ISP ${shownIsp.server}`}</p>
            )}
          </div>
        )}
      </section>
    </div>
  );
}

function Tile({ caption, children }: { caption: string; children: ReactNode }) {
  return (
    <div data-testid="health-tile" className="min-w-0 rounded-[14px] bg-[#F5F5F7] p-3.5">
      <div className="text-[11px] text-[#86868B]">{caption}</div>
      <div className="mt-1.5">{children}</div>
    </div>
  );
}

// Four tiles share one row even at the smallest window: a value longer than
// its tile, such as a dotted IPv4 or an ISP host name, wraps whole.
const tileValue = 'wrap-anywhere font-mono text-[14px] font-semibold';

function ReportBody({ report }: { report: HealthCheckReport }) {
  return (
    <div className="flex flex-col gap-5 p-6">
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-4">
        <Tile caption="综合结果">
          <StatusChip status={report.overall} />
        </Tile>
        <Tile caption="实测出口 IP">
          <div data-testid="tile-value" className={`${tileValue} text-[#1D1D1F]`}>{report.detected_ipv4 ?? '不可达'}</div>
        </Tile>
        <Tile caption="Claude 地区 / 节点">
          <div data-testid="tile-value" className={`${tileValue} text-[#007AFF]`}>
            {`${report.cloudflare_loc ?? '-'} / ${report.cloudflare_colo ?? '-'}`}
          </div>
        </Tile>
        <Tile caption={report.isp_chained ? '预期静态 ISP' : '预期服务器'}>
          <div data-testid="tile-value" className={`${tileValue} text-[#1D1D1F]`}>{report.expected_server_ip ?? '未绑定'}</div>
        </Tile>
      </div>
      <div className="divide-y divide-black/[0.06] rounded-[16px] border border-black/[0.06] bg-white">
        {report.probes.map((p) => (
          <div key={p.id} className="flex items-center justify-between gap-4 px-4 py-3.5">
            <div className="min-w-0">
              <div className="flex items-center gap-2">
                <span className="text-[13.5px] font-medium text-[#1D1D1F]">{p.name}</span>
                <StatusChip status={p.status} />
              </div>
              <div className="mt-1 text-[12px] text-[#6E6E73]">{p.detail}</div>
            </div>
            {p.latency_ms !== null && (
              <span className="shrink-0 font-mono text-[11.5px] text-[#86868B]">{`${p.latency_ms} ms`}</span>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
