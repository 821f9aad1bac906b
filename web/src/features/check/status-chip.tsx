import { CircleAlert, CircleCheck, CircleX } from 'lucide-react';

// "pass" and "warn" have their own words; every other value reads as an alarm.
export function StatusChip({ status }: { status: string }) {
  const [word, Icon, icon, chip] =
    status === 'pass'
      ? ['正常', CircleCheck, 'text-[#34C759]', 'bg-[#34C759]/12 text-[#1D6F34]']
      : status === 'warn'
        ? ['注意', CircleAlert, 'text-[#FF9500]', 'bg-[#FF9500]/12 text-[#B25000]']
        : ['告警', CircleX, 'text-[#FF3B30]', 'bg-[#FF3B30]/12 text-[#D70015]'];
  return (
    <span className={`inline-flex items-center gap-1 rounded-full px-2.5 py-0.5 text-[11.5px] font-medium ${chip}`}>
      <Icon size={14} className={icon} />
      {word}
    </span>
  );
}
