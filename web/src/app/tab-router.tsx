import { HealthCheckView } from '../features/check/health-check-view';
import { ConnectView } from '../features/connect/connect-view';
import { RulesView } from '../features/rules/rules-view';
import { ShieldView } from '../features/shield/shield-view';
import type { UiTab } from '../store/app-store';

// Only the chosen view exists, so leaving a tab drops its local state.
export function TabRouter({ tab }: { tab: UiTab }) {
  switch (tab) {
    case 'connect':
      return <ConnectView />;
    case 'shield':
      return <ShieldView />;
    case 'check':
      return <HealthCheckView />;
    case 'templates':
      return <RulesView />;
    default:
      return null;
  }
}
