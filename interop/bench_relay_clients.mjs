// bench/relay_vs_js: our tavoku-relay beside a js-libp2p relay, measured
// with the same js-libp2p clients. One file, three roles:
//
//   node bench_relay_clients.mjs bench --relay-binary PATH [--count N] [--mib M]
//        [--round-trips R] [--reps K]
//     starts each relay in turn, drives the clients, prints a table and one
//     JSON line (the run script calls this);
//   node --expose-gc bench_relay_clients.mjs relay --slots N
//     a js-libp2p relay with its limits raised to match ours;
//   node bench_relay_clients.mjs worker
//     js clients (reserving listeners, circuit dialers), commanded by JSON
//     lines on standard input; exits when standard input closes.
//
// Every wait has a timeout, and every process started here is killed when
// this one exits, however it exits.
import './polyfill.mjs'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const BULK_PROTOCOL = '/tavoku/bench-bulk/1.0.0'
const ECHO_PROTOCOL = '/tavoku/bench-echo/1.0.0'
const CHUNK = 256 * 1024
// Clients per worker process: few enough that one process's event loop is
// not what limits the reservation and dial rates.
const NODES_PER_WORKER = 50
// Limits both relays grant each circuit: far beyond what the run uses.
const CIRCUIT_SECONDS = 3600
const CIRCUIT_BYTES = 1024 * 1024 * 1024

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))

function withTimeout (promise, ms, what) {
  let timer
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms)
  })
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

// Runs fn over items, at most `width` at a time; results in item order.
async function pool (items, width, fn) {
  const results = new Array(items.length)
  let next = 0
  const lanes = Array.from({ length: Math.min(width, items.length) }, async () => {
    while (next < items.length) {
      const i = next++
      results[i] = await fn(items[i], i)
    }
  })
  await Promise.all(lanes)
  return results
}

function parseOptions (args) {
  const options = {}
  for (let i = 0; i + 1 < args.length; i += 2) options[args[i].replace(/^--/, '')] = args[i + 1]
  return options
}

// Reads JSON lines from standard input and answers each {id, cmd, ...} with
// {id, ok, ...} or {id, error}; `onEnd` runs when standard input closes.
function serveCommands (handlers, onEnd) {
  createInterface({ input: process.stdin }).on('line', async line => {
    let request
    try {
      request = JSON.parse(line)
      const handler = handlers[request.cmd]
      if (!handler) throw new Error(`unknown command ${request.cmd}`)
      const result = await handler(request)
      console.log(JSON.stringify({ id: request.id, ok: true, ...result }))
    } catch (err) {
      console.log(JSON.stringify({ id: request?.id, error: String(err?.stack ?? err) }))
    }
  }).on('close', onEnd)
}

// ---------------------------------------------------------------- js relay

async function runJsRelay (options) {
  const slots = Number(options.slots ?? 1000)
  const relay = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      ping: ping(),
      relay: circuitRelayServer({
        reservations: {
          maxReservations: slots,
          defaultDurationLimit: CIRCUIT_SECONDS * 1000,
          defaultDataLimit: BigInt(CIRCUIT_BYTES)
        }
      })
    },
    // Every client comes from 127.0.0.1, all at once.
    connectionManager: {
      maxConnections: 4 * slots,
      inboundConnectionThreshold: 100000,
      maxIncomingPendingConnections: slots
    }
  })
  console.log(JSON.stringify({
    peer_id: relay.peerId.toString(),
    addrs: relay.getMultiaddrs().map(a => a.toString())
  }))
  const stop = async () => {
    await withTimeout(relay.stop(), 10000, 'relay stop').catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  serveCommands({
    async gc () {
      // Twice: the first pass can leave finalised objects for the second.
      globalThis.gc?.()
      await sleep(100)
      globalThis.gc?.()
      return { heap_used: process.memoryUsage().heapUsed }
    }
  }, stop)
}

// ---------------------------------------------------------------- clients

async function createClient (listen = []) {
  const node = await createLibp2p({
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport({ reservationCompletionTimeout: 30000 })],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
  return node
}

// A listener that holds a reservation on the relay and serves the bulk and
// echo protocols on relayed connections; resolves to its circuit address.
// Without a relay it listens on loopback TCP instead (the baseline).
async function createListener (relayAddr) {
  const node = await createClient([relayAddr ? `${relayAddr}/p2p-circuit` : '/ip4/127.0.0.1/tcp/0'])
  const options = { runOnLimitedConnection: true }
  await node.handle(BULK_PROTOCOL, async stream => {
    try {
      let total = 0n
      for await (const chunk of stream) total += BigInt(chunk.byteLength)
      const count = new Uint8Array(8)
      new DataView(count.buffer).setBigUint64(0, total)
      stream.send(count)
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, options)
  await node.handle(ECHO_PROTOCOL, async stream => {
    try {
      for await (const chunk of stream) {
        if (!stream.send(chunk)) await stream.onDrain()
      }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, options)
  if (!relayAddr) return { node, address: `${node.getMultiaddrs()[0]}` }
  const deadline = Date.now() + 30000
  for (;;) {
    const circuit = node.getMultiaddrs().find(a => a.toString().startsWith(`${relayAddr}/p2p-circuit`))
    if (circuit) return { node, address: circuit.toString() }
    if (Date.now() > deadline) {
      await node.stop().catch(() => {})
      throw new Error(`no reservation on ${relayAddr} within 30 s`)
    }
    await sleep(50)
  }
}

async function createDialer (target) {
  const node = await createClient()
  // Over a circuit the connection goes through the relay, directly otherwise.
  const connection = await withTimeout(node.dial(multiaddr(target)), 30000, `dial ${target}`)
  if (target.includes('/p2p-circuit') !== connection.remoteAddr.toString().includes('/p2p-circuit')) {
    throw new Error(`not relayed: ${connection.remoteAddr}`)
  }
  return { node, connection }
}

// Sends `mib` MiB one way on a new stream; the listener answers with the
// byte count it received.
async function bulk (connection, mib) {
  const chunk = randomBytes(CHUNK)
  const total = mib * 1024 * 1024
  const start = process.hrtime.bigint()
  const stream = await connection.newStream(BULK_PROTOCOL, { runOnLimitedConnection: true })
  const reply = (async () => {
    const parts = []
    for await (const part of stream) parts.push(Buffer.from(part.subarray()))
    return Buffer.concat(parts)
  })()
  for (let sent = 0; sent < total; sent += CHUNK) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
  const counted = await reply
  const seconds = Number(process.hrtime.bigint() - start) / 1e9
  if (counted.length !== 8 || counted.readBigUInt64BE(0) !== BigInt(total)) {
    throw new Error(`listener counted ${counted.toString('hex')}, sent ${total}`)
  }
  return { seconds, mib_s: mib / seconds }
}

// `count` round trips of `size` bytes on one stream, one at a time, after a
// few unmeasured ones; median and 99th percentile in microseconds.
async function echo (connection, count, size) {
  const stream = await connection.newStream(ECHO_PROTOCOL, { runOnLimitedConnection: true })
  const input = stream[Symbol.asyncIterator]()
  const payload = randomBytes(size)
  const roundTrip = async () => {
    stream.send(payload)
    let got = 0
    while (got < size) {
      const { value, done } = await input.next()
      if (done) throw new Error('echo stream ended early')
      got += value.byteLength
    }
    if (got !== size) throw new Error(`echoed ${got} bytes for ${size}`)
  }
  for (let i = 0; i < 20; i++) await roundTrip()
  const micros = []
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint()
    await roundTrip()
    micros.push(Number(process.hrtime.bigint() - start) / 1000)
  }
  await stream.close()
  micros.sort((a, b) => a - b)
  const at = q => micros[Math.min(micros.length - 1, Math.floor(q * micros.length))]
  return { median_us: at(0.5), p99_us: at(0.99) }
}

async function runWorker () {
  const listeners = []
  const dialers = []
  const stopAll = async () => {
    const nodes = [...dialers, ...listeners].map(x => x.node)
    await withTimeout(Promise.all(nodes.map(n => n.stop().catch(() => {}))), 15000, 'stop')
      .catch(() => {})
  }
  serveCommands({
    async listen ({ relay, count }) {
      const made = await pool(Array.from({ length: count }), 8, () => createListener(relay))
      listeners.push(...made)
      return { addrs: made.map(l => l.address) }
    },
    async dial ({ targets }) {
      const made = await pool(targets, 8, target => createDialer(target))
      dialers.push(...made)
      return { count: made.length }
    },
    // What is still held: reservations (the circuit address still
    // advertised) and relayed connections still open.
    async status () {
      return {
        reserved: listeners.filter(l => l.node.getMultiaddrs().some(a =>
          a.toString().includes('/p2p-circuit'))).length,
        circuits: dialers.filter(d => d.connection.status === 'open').length
      }
    },
    async bulk ({ index = 0, mib }) {
      return bulk(dialers[index].connection, mib)
    },
    async echo ({ index = 0, count, size }) {
      return echo(dialers[index].connection, count, size)
    }
  }, async () => {
    await stopAll()
    process.exit(0)
  })
  process.on('SIGTERM', async () => { await stopAll(); process.exit(0) })
}

// ---------------------------------------------------------------- bench

const children = new Set()

// A child process speaking JSON lines: lines with an id answer requests,
// others are kept in order for nextLine().
class Child {
  constructor (command, args, name) {
    this.name = name
    this.proc = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    this.pid = this.proc.pid
    this.stderr = ''
    this.lines = []
    this.lineWaiters = []
    this.pending = new Map()
    this.nextId = 1
    this.exited = new Promise(resolve => this.proc.on('close', code => {
      this.code = code
      children.delete(this)
      for (const { reject } of this.pending.values()) {
        reject(new Error(`${name} exited (${code}): ${this.stderr.slice(-2000)}`))
      }
      for (const w of this.lineWaiters) w()
      resolve(code)
    }))
    children.add(this)
    this.proc.stderr.on('data', d => { this.stderr = (this.stderr + d).slice(-8000) })
    this.proc.stdin.on('error', () => {})
    createInterface({ input: this.proc.stdout }).on('line', line => {
      let message
      try { message = JSON.parse(line) } catch { return }
      if (message.id != null && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id)
        this.pending.delete(message.id)
        if (message.error) reject(new Error(`${name}: ${message.error}`))
        else resolve(message)
      } else {
        this.lines.push(message)
        for (const w of this.lineWaiters) w()
      }
    })
  }

  async nextLine (timeoutMs) {
    const deadline = Date.now() + timeoutMs
    while (this.lines.length === 0) {
      if (this.code !== undefined) throw new Error(`${this.name} exited: ${this.stderr.slice(-2000)}`)
      if (Date.now() > deadline) throw new Error(`${this.name}: no output within ${timeoutMs} ms`)
      await new Promise(resolve => {
        const w = () => { this.lineWaiters = this.lineWaiters.filter(x => x !== w); resolve() }
        this.lineWaiters.push(w)
        setTimeout(w, 100)
      })
    }
    return this.lines.shift()
  }

  request (command, timeoutMs) {
    const id = this.nextId++
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }))
    this.proc.stdin.write(JSON.stringify({ id, ...command }) + '\n')
    return withTimeout(answer, timeoutMs, `${this.name} ${command.cmd}`)
      .finally(() => this.pending.delete(id))
  }

  // Closes standard input (and signals, for our relay); SIGKILL after 10 s.
  async stop (signal) {
    if (this.code !== undefined) return this.code
    this.proc.stdin.end()
    if (signal) this.proc.kill(signal)
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000)
    const code = await this.exited
    clearTimeout(timer)
    return code
  }
}

function killChildren () {
  for (const child of children) {
    try { child.proc.kill('SIGKILL') } catch {}
  }
}

const here = fileURLToPath(import.meta.url)
const newWorker = name => new Child(process.execPath, [here, 'worker'], name)

function rssKib (pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1])
}

// utime + stime in seconds.
function cpuSeconds (pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return (Number(fields[11]) + Number(fields[12])) / 100
}

async function startRelay (kind, options) {
  const slots = options.count + 16
  if (kind === 'ours') {
    const dir = mkdtempSync(join(tmpdir(), 'tavoku-relay-bench-'))
    const child = new Child(options.relayBinary, [
      '--listen', '/ip4/127.0.0.1/tcp/0', '--key-file', join(dir, 'key.hex'),
      '--max-reservations', String(slots),
      '--max-reservations-per-ip', String(slots),
      '--max-circuits', String(slots),
      '--max-connections', String(3 * slots),
      '--circuit-duration', String(CIRCUIT_SECONDS),
      '--circuit-data-limit', String(CIRCUIT_BYTES),
      '--circuit-bytes-per-second', '0'
    ], 'tavoku-relay')
    child.cleanup = () => rmSync(dir, { recursive: true, force: true })
    child.settle = async () => { await sleep(1500) }
    return child
  }
  const child = new Child(process.execPath, ['--expose-gc', here, 'relay', '--slots', String(slots)],
    'js relay')
  child.settle = async () => {
    await sleep(1000)
    await child.request({ cmd: 'gc' }, 10000)
    await sleep(500)
  }
  return child
}

// Starts listener workers for `count` reservations on relayAddr; resolves to
// the workers and the circuit addresses.
async function startListeners (relayAddr, count, name) {
  const workers = []
  const jobs = []
  for (let at = 0; at < count; at += NODES_PER_WORKER) {
    const worker = newWorker(`${name} ${workers.length}`)
    workers.push(worker)
    const n = Math.min(NODES_PER_WORKER, count - at)
    jobs.push(worker.request({ cmd: 'listen', relay: relayAddr, count: n }, 60000 + n * 1000))
  }
  const answers = await Promise.all(jobs)
  return { workers, addrs: answers.flatMap(a => a.addrs) }
}

async function startDialers (targets, name) {
  const workers = []
  const jobs = []
  for (let at = 0; at < targets.length; at += NODES_PER_WORKER) {
    const worker = newWorker(`${name} ${workers.length}`)
    workers.push(worker)
    const slice = targets.slice(at, at + NODES_PER_WORKER)
    jobs.push(worker.request({ cmd: 'dial', targets: slice }, 60000 + slice.length * 1000))
  }
  await Promise.all(jobs)
  return workers
}

async function held (workers) {
  const answers = await Promise.all(workers.map(w => w.request({ cmd: 'status' }, 10000)))
  return {
    reserved: answers.reduce((s, a) => s + a.reserved, 0),
    circuits: answers.reduce((s, a) => s + a.circuits, 0)
  }
}

// Memory: the relay's RSS idle, with `count` reservations held (listeners
// on <relay>/p2p-circuit), then with as many circuits open too (one dialer
// per listener, its relayed connection kept open). Each step is taken in
// two halves, so the second half's cost per item, free of one-time
// allocations, is reported beside the average.
async function measureMemory (kind, options) {
  const log = text => process.stderr.write(`[${kind}] ${text}\n`)
  const n = options.count
  const half = Math.floor(n / 2)
  const relay = await startRelay(kind, options)
  const workers = []
  try {
    const relayAddr = (await relay.nextLine(20000)).addrs[0]
    const rss = async () => { await relay.settle(); return rssKib(relay.pid) }
    const kib = { idle: await rss() }

    log(`${n} reservations`)
    const listenersA = await startListeners(relayAddr, half, 'listeners A')
    workers.push(...listenersA.workers)
    kib.half_reservations = await rss()
    const listenersB = await startListeners(relayAddr, n - half, 'listeners B')
    workers.push(...listenersB.workers)
    kib.reservations = await rss()
    const addrs = [...listenersA.addrs, ...listenersB.addrs]

    log(`${n} circuits`)
    workers.push(...await startDialers(addrs.slice(0, half), 'dialers A'))
    kib.half_circuits = await rss()
    workers.push(...await startDialers(addrs.slice(half), 'dialers B'))
    kib.circuits = await rss()
    const state = await held(workers)
    if (state.reserved !== n || state.circuits !== n) {
      throw new Error(`${kind}: held ${state.reserved} reservations and ${state.circuits} circuits of ${n}`)
    }
    return {
      rss_kib: kib,
      per_reservation_kib: (kib.reservations - kib.idle) / n,
      per_reservation_marginal_kib: (kib.reservations - kib.half_reservations) / (n - half),
      per_circuit_kib: (kib.circuits - kib.reservations) / n,
      per_circuit_marginal_kib: (kib.circuits - kib.half_circuits) / (n - half)
    }
  } finally {
    await Promise.all(workers.map(w => w.stop()))
    await stopRelay(kind, relay)
  }
}

async function stopRelay (kind, relay) {
  const code = await relay.stop('SIGTERM')
  relay.cleanup?.()
  if (code !== 0) process.stderr.write(`[${kind}] relay exited with ${code}: ${relay.stderr.slice(-2000)}\n`)
}

// Transfer: one circuit through each relay, both set up before anything is
// timed; the runs alternate between the relays so that a busy machine
// weighs on both alike, and the best run of each counts.
async function measureTransfer (options) {
  const setups = {}
  const kinds = ['ours', 'js', 'direct']
  try {
    for (const kind of kinds) {
      const relay = kind === 'direct' ? undefined : await startRelay(kind, options)
      setups[kind] = { relay, workers: [] }
      const relayAddr = relay && (await relay.nextLine(20000)).addrs[0]
      const { workers: [listener], addrs: [target] } = await startListeners(relayAddr, 1, `${kind} listener`)
      setups[kind].workers.push(listener)
      const [dialer] = await startDialers([target], `${kind} dialer`)
      setups[kind].workers.push(dialer)
      setups[kind].dialer = dialer
      setups[kind].runs = []
      setups[kind].trips = []
    }
    process.stderr.write(`[both] ${options.mib} MiB one way x ${options.reps}, ` +
      `${options.roundTrips} round trips x ${options.reps}\n`)
    for (let r = 0; r < options.reps; r++) {
      for (const kind of kinds) {
        const { relay, dialer, runs, trips } = setups[kind]
        const cpu = relay ? cpuSeconds(relay.pid) : 0
        const run = await dialer.request({ cmd: 'bulk', mib: options.mib }, 300000)
        runs.push({ mib_s: run.mib_s, relay_cpu_s: relay ? cpuSeconds(relay.pid) - cpu : 0 })
        trips.push(await dialer.request({ cmd: 'echo', count: options.roundTrips, size: 1024 }, 120000))
      }
    }
    const results = {}
    for (const kind of kinds) {
      const { runs, trips, relay } = setups[kind]
      const best = runs.reduce((a, b) => (b.mib_s > a.mib_s ? b : a))
      const fastest = trips.reduce((a, b) => (b.median_us < a.median_us ? b : a))
      results[kind] = {
        bulk_mib_s: best.mib_s,
        bulk_runs_mib_s: runs.map(x => x.mib_s),
        relay_cpu_ms_per_mib: (best.relay_cpu_s * 1000) / options.mib,
        round_trip_us: { median: fastest.median_us, p99: fastest.p99_us },
        rss_kib_after_transfer: relay ? rssKib(relay.pid) : undefined
      }
    }
    return results
  } finally {
    for (const kind of Object.keys(setups)) {
      await Promise.all(setups[kind].workers.map(w => w.stop()))
      if (setups[kind].relay) await stopRelay(kind, setups[kind].relay)
    }
  }
}

function printTable (results, options) {
  const mib = kib => (kib / 1024).toFixed(1)
  const memory = f => r => (r.rss_kib ? f(r) : '-')
  const rows = [
    ['relay RSS idle (MiB)', memory(r => mib(r.rss_kib.idle))],
    [`RSS, ${options.count} reservations held (MiB)`, memory(r => mib(r.rss_kib.reservations))],
    [`RSS, and ${options.count} circuits open (MiB)`, memory(r => mib(r.rss_kib.circuits))],
    ['per reservation (KiB)', memory(r => r.per_reservation_kib.toFixed(1))],
    ['  second half only (KiB)', memory(r => r.per_reservation_marginal_kib.toFixed(1))],
    ['per circuit (KiB)', memory(r => r.per_circuit_kib.toFixed(1))],
    ['  second half only (KiB)', memory(r => r.per_circuit_marginal_kib.toFixed(1))],
    [`one circuit, ${options.mib} MiB one way (MiB/s)`, r => r.bulk_mib_s.toFixed(1)],
    ['  relay CPU per MiB (ms)', memory(r => r.relay_cpu_ms_per_mib.toFixed(2))],
    ['1 KiB round trip, median (us)', r => r.round_trip_us.median.toFixed(0)],
    ['  99th percentile (us)', r => r.round_trip_us.p99.toFixed(0)]
  ]
  const columns = [['tavoku-relay', results.ours], ['js-libp2p', results.js], ['no relay', results.direct]]
  const width = Math.max(...rows.map(r => r[0].length))
  console.log([''.padEnd(width), ...columns.map(([name]) => name.padStart(13))].join(' '))
  for (const [label, value] of rows) {
    console.log([label.padEnd(width), ...columns.map(([, r]) => value(r).padStart(13))].join(' '))
  }
}

async function runBench (options) {
  const config = {
    relayBinary: options['relay-binary'],
    count: Number(options.count ?? 100),
    mib: Number(options.mib ?? 64),
    roundTrips: Number(options['round-trips'] ?? 1000),
    reps: Number(options.reps ?? 3)
  }
  if (!config.relayBinary) throw new Error('--relay-binary is required')
  if (!(config.count >= 2)) throw new Error('--count must be at least 2')
  const results = {}
  for (const kind of ['ours', 'js']) results[kind] = await measureMemory(kind, config)
  const transfer = await measureTransfer(config)
  for (const kind of ['ours', 'js']) Object.assign(results[kind], transfer[kind])
  results.direct = transfer.direct
  printTable(results, config)
  console.log(JSON.stringify({
    bench: 'relay_vs_js',
    count: config.count,
    mib: config.mib,
    round_trips: config.roundTrips,
    ours: results.ours,
    js: results.js,
    direct_no_relay: results.direct
  }))
}

// ---------------------------------------------------------------- main

const [mode, ...rest] = process.argv.slice(2)
const options = parseOptions(rest)
if (mode === 'relay') {
  await runJsRelay(options)
} else if (mode === 'worker') {
  await runWorker()
} else if (mode === 'bench') {
  process.on('exit', killChildren)
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(130))
  const watchdog = setTimeout(() => {
    process.stderr.write('bench: gave up after 20 minutes\n')
    process.exit(1)
  }, 20 * 60 * 1000)
  try {
    await runBench(options)
    clearTimeout(watchdog)
    process.exit(0)
  } catch (err) {
    process.stderr.write(`bench failed: ${err?.stack ?? err}\n`)
    process.exit(1)
  }
} else {
  process.stderr.write('usage: bench_relay_clients.mjs bench --relay-binary PATH [--count N] ' +
    '[--mib M] [--round-trips R] [--reps K]\n')
  process.exit(2)
}
