import { useEffect, useRef } from 'react';
import { BannerStrip } from '../components/banner-strip';
import { useAppStore } from '../store/app-store';
import { Sidebar } from './sidebar';
import { TabRouter } from './tab-router';
import { ViewBoundary } from './view-boundary';

export function AppShell() {
  const activeTab = useAppStore((s) => s.activeTab);
  const banner = useAppStore((s) => s.banner);
  const bootstrap = useAppStore((s) => s.bootstrap);
  const clearBanner = useAppStore((s) => s.clearBanner);

  // Strict mode mounts effects twice; the ref survives that, so start-up runs once.
  const booted = useRef(false);
  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    void bootstrap();
  }, [bootstrap]);

  return (
    <div className="flex h-screen overflow-hidden bg-[#F5F5F7] text-[#1D1D1F]">
      <Sidebar />
      <main className="relative flex flex-1 flex-col overflow-hidden bg-[#F5F5F7]">
        {banner && <BannerStrip banner={banner} onClose={clearBanner} />}
        {/* Keyed by tab: each tab gets its own scroll region, opening at its top. */}
        <div key={activeTab} data-testid="content" className="flex-1 overflow-y-auto px-8 py-7">
          <div className="mx-auto w-full max-w-[920px]">
            <ViewBoundary>
              <TabRouter tab={activeTab} />
            </ViewBoundary>
          </div>
        </div>
      </main>
    </div>
  );
}
