// Filled in by the views work; the shell mounts this while its tab is active.
export function RulesView() {
  return <h1 className="text-[24px] font-semibold">规则审查</h1>;
}
