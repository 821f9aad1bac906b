interface Props<T extends string> {
  options: { value: T; label: string }[];
  value: T;
  onSelect(value: T): void;
}

// Two or more segments on the grey track; the chosen one is raised in white.
// A click on the chosen segment fires again: callers decide what that means.
export function Segmented<T extends string>({ options, value, onSelect }: Props<T>) {
  return (
    <div className="inline-flex shrink-0 rounded-[9px] bg-[#E5E5EA]/85 p-0.5 text-[12px]">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          onClick={() => onSelect(o.value)}
          className={
            o.value === value
              ? 'rounded-[7px] bg-white px-3 py-1 font-medium text-[#1D1D1F] shadow-[0_1px_2px_rgba(0,0,0,0.1)]'
              : 'rounded-[7px] px-3 py-1 text-[#6E6E73] hover:text-[#1D1D1F]'
          }
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
