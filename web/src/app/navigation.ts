import { FileCode2, Radar, Shield, SlidersHorizontal, type LucideIcon } from 'lucide-react';
import type { UiTab } from '../store/app-store';

export interface NavEntry {
  id: UiTab;
  label: string;
  icon: LucideIcon;
}

export const NAV_ITEMS: readonly NavEntry[] = [
  { id: 'connect', label: '快速配置', icon: SlidersHorizontal },
  { id: 'shield', label: '防泄漏护盾', icon: Shield },
  { id: 'check', label: '标准体检', icon: Radar },
  { id: 'templates', label: '规则审查', icon: FileCode2 },
];
