// The outside exit-IP check page; the native check window loads the same address.
export const EXIT_IP_CHECK_URL = 'https://ip.net.coffee/claude/';
