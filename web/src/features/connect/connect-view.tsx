// Filled in by the views work; the shell mounts this while its tab is active.
export function ConnectView() {
  return <h1 className="text-[24px] font-semibold">快速配置</h1>;
}
