import { Component, type ReactNode } from 'react';
import { failureText, useAppStore } from '../store/app-store';

// A view that fails to render leaves its column empty and says why in the one
// banner, instead of taking the whole page (and the sidebar) down with it.
// The shell mounts a fresh boundary for each tab, so leaving the tab recovers.
export class ViewBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    useAppStore.setState({ banner: { kind: 'error', text: failureText(error) } });
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
