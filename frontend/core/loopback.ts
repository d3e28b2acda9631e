// Whether a host names this machine's loopback interface. The shell and the backend keep the same
// rule (common/src/loopback.cpp); both are checked against one table of hosts
// (common/tests/loopback-hosts.json).

/** "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback address, as a URL's host name gives them. */
export function isLoopbackHost(host: string): boolean {
  const name = host.toLowerCase().replace(/^\[(.*)\]$/, "$1");
  if (name === "localhost") return true;
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(name);
  if (v4) return v4.slice(1).every((part) => Number(part) <= 255 && !/^0\d/.test(part)) && v4[1] === "127";
  if (!name.includes(":")) return false;
  try {
    // The URL parser writes every form of an IPv6 address in its shortest form.
    return new URL(`http://[${name}]/`).hostname === "[::1]";
  } catch {
    return false;
  }
}

/** Whether a URL's host is the loopback interface; an unparsable URL is not. */
export function isLoopbackUrl(url: string): boolean {
  try {
    return isLoopbackHost(new URL(url).hostname);
  } catch {
    return false;
  }
}
