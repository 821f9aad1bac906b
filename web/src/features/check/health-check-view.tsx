// Filled in by the views work; the shell mounts this while its tab is active.
export function HealthCheckView() {
  return <h1 className="text-[24px] font-semibold">标准体检</h1>;
}
