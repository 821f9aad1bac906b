// The panel's one store: what the views show, and every action they trigger.
// Each action calls the native side in a fixed order, then merges what came
// back and sets the one banner. Nothing polls; state is refreshed by actions.
import { create } from 'zustand';
import { Api } from '../lib/api-client';
import type {
  DetectedLocalVpn,
  DryRunBundle,
  EnvGuardStatus,
  EnvironmentSafety,
  HealthCheckReport,
  IspLandingConfig,
  LocalVpnQuickSetupInput,
  PortProbeResult,
  RoutingMode,
  ServerProfile,
  ShieldStatus,
} from '../lib/types';

export type UiTab = 'connect' | 'shield' | 'check' | 'templates';

export interface Banner {
  kind: 'error' | 'success' | 'info';
  text: string;
}

export interface AppStateData {
  activeTab: UiTab;
  safety: EnvironmentSafety | null;
  profile: ServerProfile | null;
  shield: ShieldStatus | null;
  envGuard: EnvGuardStatus | null;
  detectedVpn: DetectedLocalVpn | null;
  detectingVpn: boolean;
  dryRunBundle: DryRunBundle | null;
  healthReport: HealthCheckReport | null;
  portProbe: PortProbeResult | null;
  checkingHealth: boolean;
  togglingShield: boolean;
  updatingEnvGuard: boolean;
  banner: Banner | null;
}

export interface AppActions {
  setActiveTab(tab: UiTab): void;
  clearBanner(): void;
  bootstrap(): Promise<void>;
  detectLocalVpn(): Promise<DetectedLocalVpn | null>;
  setupLocalVpnIsp(input: LocalVpnQuickSetupInput, autoStart?: boolean): Promise<boolean>;
  importManualProfile(profile: ServerProfile): Promise<void>;
  updateIspLanding(ispLanding: IspLandingConfig): Promise<void>;
  unbindServer(): Promise<void>;
  setRoutingMode(mode: RoutingMode): Promise<void>;
  toggleShield(enable: boolean): Promise<void>;
  emergencyRestore(): Promise<void>;
  applyEnvGuardNow(): Promise<void>;
  restoreEnvGuard(): Promise<void>;
  runHealthCheck(): Promise<void>;
  probeCurrentServerPort(): Promise<void>;
}

export type AppState = AppStateData & AppActions;

export const initialState: AppStateData = {
  activeTab: 'connect',
  safety: null,
  profile: null,
  shield: null,
  envGuard: null,
  detectedVpn: null,
  detectingVpn: false,
  dryRunBundle: null,
  healthReport: null,
  portProbe: null,
  checkingHealth: false,
  togglingShield: false,
  updatingEnvGuard: false,
  banner: null,
};

// A report not yet received counts as safe mode.
export function isSafeMode(safety: EnvironmentSafety | null): boolean {
  return safety ? safety.safe_mode : true;
}

export function guardSuffix(guard: EnvGuardStatus | null): string {
  return guard && (guard.webrtc_protected || guard.timezone_synced) ? ` · ${guard.detail}` : '';
}

// Commands reject with their message string; a page error is an Error.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

const error = (text: string): Banner => ({ kind: 'error', text });
const success = (text: string): Banner => ({ kind: 'success', text });
const info = (text: string): Banner => ({ kind: 'info', text });

export const useAppStore = create<AppState>()((set, get) => {
  const guardOrCurrent = async (): Promise<EnvGuardStatus | null> => {
    try {
      return await Api.getEnvGuardStatus();
    } catch {
      return get().envGuard;
    }
  };
  const shieldOrCurrent = async (): Promise<ShieldStatus | null> => {
    try {
      return await Api.getShieldStatus();
    } catch {
      return get().shield;
    }
  };
  const reloadedProfile = async (): Promise<ServerProfile | null> => {
    try {
      return await Api.loadProfile();
    } catch {
      return null;
    }
  };
  // A stop or restore that could not give the system proxy back must not read
  // as success: the browsers would still point at a dead local port.
  const afterRelease = (status: ShieldStatus, fallback: string): Banner => {
    const text = status.last_message || fallback;
    return status.sysproxy_active ? error(text) : success(text);
  };

  return {
    ...initialState,

    setActiveTab: (tab) => set({ activeTab: tab }),
    clearBanner: () => set({ banner: null }),

    bootstrap: async () => {
      let firstFailure: { reason: unknown } | null = null;
      const track = <T>(p: Promise<T>): Promise<T> =>
        p.catch((reason: unknown) => {
          firstFailure ??= { reason };
          throw reason;
        });
      const [safety, profile, shield, envGuard] = await Promise.allSettled([
        track(Api.getEnvironmentSafety()),
        track(Api.loadProfile()),
        track(Api.getShieldStatus()),
        track(Api.getEnvGuardStatus()),
      ]);
      if (
        firstFailure ||
        safety.status !== 'fulfilled' ||
        profile.status !== 'fulfilled' ||
        shield.status !== 'fulfilled' ||
        envGuard.status !== 'fulfilled'
      ) {
        const reason = (firstFailure as { reason: unknown } | null)?.reason;
        set({ banner: error(`初始化状态失败：${failureText(reason)}`) });
        return;
      }
      const saved = profile.value;
      set({
        safety: safety.value,
        profile: saved,
        shield: shield.value,
        envGuard: envGuard.value,
        activeTab: saved ? 'shield' : 'connect',
      });
      if (saved) {
        Api.previewDryRunBundle(saved, saved.routing_mode ?? 'rule').then(
          (bundle) => set({ dryRunBundle: bundle }),
          () => {},
        );
      }
      void get().detectLocalVpn();
    },

    detectLocalVpn: async () => {
      set({ detectingVpn: true });
      try {
        const found = await Api.detectLocalVpn();
        set({ detectedVpn: found, detectingVpn: false });
        return found;
      } catch (reason) {
        set({ detectingVpn: false, banner: error(`扫描本机 VPN 失败：${failureText(reason)}`) });
        return null;
      }
    },

    setupLocalVpnIsp: async (input, autoStart = false) => {
      set({ togglingShield: true, banner: null });
      try {
        let profile = await Api.setupLocalVpnIsp(input);
        let shield = await Api.getShieldStatus();
        const envGuard = await guardOrCurrent();
        const starting = autoStart && !isSafeMode(get().safety);
        if (starting) {
          shield = await Api.startShield();
          profile = (await reloadedProfile()) ?? profile;
        }
        const dryRunBundle = await Api.previewDryRunBundle(profile, profile.routing_mode ?? 'rule');
        const server = profile.isp_landing?.server ?? '';
        const text = starting
          ? shield.last_message || `防泄漏护盾已开启（静态 ISP ${server}）`
          : `静态 ISP (${server}) 配置已保存`;
        set({
          profile,
          shield,
          envGuard,
          dryRunBundle,
          togglingShield: false,
          activeTab: 'shield',
          banner: success(text + guardSuffix(envGuard)),
        });
        return true;
      } catch (reason) {
        const shield = await shieldOrCurrent();
        set({ shield, togglingShield: false, banner: error(failureText(reason)) });
        return false;
      }
    },

    importManualProfile: async (profile) => {
      try {
        const saved = await Api.saveProfile(profile);
        const shield = await Api.getShieldStatus();
        const envGuard = await guardOrCurrent();
        const dryRunBundle = await Api.previewDryRunBundle(saved, saved.routing_mode ?? 'rule');
        set({
          profile: saved,
          shield,
          envGuard,
          dryRunBundle,
          activeTab: 'shield',
          banner: success(`已导入配置档案：${saved.label}`),
        });
      } catch (reason) {
        set({ banner: error(failureText(reason)) });
      }
    },

    updateIspLanding: async (ispLanding) => {
      try {
        const profile = await Api.updateIspLanding(ispLanding);
        const shield = await Api.getShieldStatus();
        const envGuard = await guardOrCurrent();
        const mode = shield.routing_mode ?? profile.routing_mode ?? 'rule';
        const dryRunBundle = await Api.previewDryRunBundle(profile, mode);
        const isp = profile.isp_landing;
        const protocol = (isp?.protocol ?? '').toUpperCase();
        set({
          profile,
          shield,
          envGuard,
          dryRunBundle,
          banner: success(
            `已更新静态 ISP (${isp?.server ?? ''}:${isp?.port ?? ''} · 自动识别为 ${protocol})${guardSuffix(envGuard)}`,
          ),
        });
      } catch (reason) {
        set({ banner: error(failureText(reason)) });
      }
    },

    unbindServer: async () => {
      try {
        await Api.clearProfile();
        const shield = await Api.getShieldStatus();
        set({
          profile: null,
          shield,
          dryRunBundle: null,
          portProbe: null,
          activeTab: 'connect',
          banner: info('已清除当前配置，可重新粘贴静态 ISP 快速开始。'),
        });
        void get().detectLocalVpn();
      } catch (reason) {
        set({ banner: error(failureText(reason)) });
      }
    },

    setRoutingMode: async (mode) => {
      try {
        const shield = await Api.setRoutingMode(mode);
        set((state) => ({
          shield,
          profile: state.profile ? { ...state.profile, routing_mode: mode } : null,
        }));
        const changed = get().profile;
        if (changed) {
          const dryRunBundle = await Api.previewDryRunBundle(changed, mode);
          set({ dryRunBundle });
        }
        set({
          banner: info(
            mode === 'rule'
              ? '已切换为「规则模式（默认）」：国内与苹果直连，Claude 严锁静态 ISP，普通海外走本机 VPN 省流量。'
              : '已切换为「全局严格模式」：除局域网外，全部外部连接优先走静态 ISP 出口。',
          ),
        });
      } catch (reason) {
        set({ banner: error(failureText(reason)) });
      }
    },

    toggleShield: async (enable) => {
      set({ togglingShield: true, banner: null });
      let status: ShieldStatus;
      try {
        status = enable ? await Api.startShield() : await Api.stopShield();
      } catch (reason) {
        const shield = await shieldOrCurrent();
        set({ shield, togglingShield: false, banner: error(failureText(reason)) });
        return;
      }
      const reloaded = await reloadedProfile();
      const banner = enable
        ? success(status.last_message || '防泄漏护盾已启动')
        : afterRelease(status, '护盾已关闭');
      set((state) => ({
        profile: reloaded ?? state.profile,
        shield: status,
        togglingShield: false,
        banner,
      }));
    },

    emergencyRestore: async () => {
      set({ togglingShield: true, banner: null });
      let status: ShieldStatus;
      try {
        status = await Api.emergencyRestoreNetwork();
      } catch (reason) {
        set({ togglingShield: false, banner: error(failureText(reason)) });
        return;
      }
      const envGuard = await guardOrCurrent();
      set({
        shield: status,
        envGuard,
        togglingShield: false,
        banner: afterRelease(status, '已执行网络恢复并还原原有系统代理、时区与 WebRTC。'),
      });
    },

    applyEnvGuardNow: async () => {
      set({ updatingEnvGuard: true, banner: null });
      try {
        const envGuard = await Api.applyEnvGuardNow();
        set({ envGuard, updatingEnvGuard: false, banner: success(envGuard.detail) });
      } catch (reason) {
        set({ updatingEnvGuard: false, banner: error(failureText(reason)) });
      }
    },

    restoreEnvGuard: async () => {
      set({ updatingEnvGuard: true, banner: null });
      try {
        const envGuard = await Api.restoreEnvGuard();
        set({ envGuard, updatingEnvGuard: false, banner: success(envGuard.detail) });
      } catch (reason) {
        set({ updatingEnvGuard: false, banner: error(failureText(reason)) });
      }
    },

    runHealthCheck: async () => {
      set({ checkingHealth: true, banner: null });
      try {
        const healthReport = await Api.runHealthCheck();
        set({ healthReport, checkingHealth: false });
      } catch (reason) {
        set({ checkingHealth: false, banner: error(`原生体检执行失败：${failureText(reason)}`) });
      }
    },

    probeCurrentServerPort: async () => {
      const hop = get().profile?.local_vpn;
      if (!hop) return;
      try {
        const portProbe = await Api.probeServerPort(hop.host, hop.port);
        set({ portProbe });
      } catch {
        // an unreachable port is an answer, not a failure; a failed call shows nothing
      }
    },
  };
});
