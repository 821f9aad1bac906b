// Filled in by the views work; the shell mounts this while its tab is active.
export function ShieldView() {
  return <h1 className="text-[24px] font-semibold">防泄漏护盾</h1>;
}
