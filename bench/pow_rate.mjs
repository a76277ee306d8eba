// Shared by the proof-of-work peers.

// Times a proof-of-work peer: run(limit) works until process.hrtime.bigint()
// passes limit and returns the attempts it made. Rates per second of wall
// time and of the process's CPU time (user + system, all its threads).
export function rate(seconds, run) {
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  const attempts = run(start + BigInt(Math.round(seconds * 1e9)));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  return {
    attempts,
    seconds: elapsed,
    cpu_seconds: cpuSeconds,
    attempts_per_s: attempts / elapsed,
    attempts_per_cpu_s: attempts / cpuSeconds,
  };
}

// Leading zero bits of a digest (a Buffer), as NIP-13 counts them.
export function leadingZeroBits(digest) {
  let bits = 0;
  for (const b of digest) {
    if (b !== 0) return bits + Math.clz32(b) - 24;
    bits += 8;
  }
  return bits;
}
