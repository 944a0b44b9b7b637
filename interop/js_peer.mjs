// The js-libp2p side of the interop tests and benchmarks: a node with TCP,
// Noise and Yamux (or QUIC), identify and ping, the direct-message protocol
// with its CBOR framing, and helpers to drive build/bin/tavoku-peer.
import './polyfill.mjs'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

export const DM_PROTOCOL = '/tavoku/dm/1.0.0'
export const ID_PROTOCOL_VERSION = '/tavoku/id/1.0.0'
export const EMPTY_ARRAY = Uint8Array.of(0x80)

// A byte string as a CBOR definite-length array of unsigned integers.
export function cborEncode (bytes) {
  const n = bytes.length
  const head = n < 24
    ? [0x80 | n]
    : n < 0x100
      ? [0x98, n]
      : n < 0x10000
        ? [0x99, n >> 8, n & 0xff]
        : [0x9a, (n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]
  let size = head.length
  for (const b of bytes) size += b < 24 ? 1 : 2
  const out = new Uint8Array(size)
  out.set(head, 0)
  let at = head.length
  for (const b of bytes) {
    if (b >= 24) out[at++] = 0x18
    out[at++] = b
  }
  return out
}

// The inverse of cborEncode for the forms it writes.
export function cborDecode (buf) {
  let at = 0
  const initial = buf[at++]
  if ((initial >> 5) !== 4) throw new Error('not an array')
  let n = initial & 0x1f
  if (n === 24) n = buf[at++]
  else if (n === 25) { n = (buf[at] << 8) | buf[at + 1]; at += 2 } else if (n === 26) {
    n = ((buf[at] << 24) >>> 0) + (buf[at + 1] << 16) + (buf[at + 2] << 8) + buf[at + 3]; at += 4
  } else if (n > 26) throw new Error('unsupported length')
  const out = new Uint8Array(n)
  for (let i = 0; i < n; i++) {
    const b = buf[at++]
    out[i] = b < 24 ? b : buf[at++]
  }
  if (at !== buf.length) throw new Error('trailing bytes')
  return out
}

export async function readAll (stream) {
  const chunks = []
  let size = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    chunks.push(bytes)
    size += bytes.length
  }
  const out = new Uint8Array(size)
  let at = 0
  for (const c of chunks) { out.set(c, at); at += c.length }
  return out
}

export async function sendAll (stream, bytes, chunkSize = 64 * 1024) {
  for (let at = 0; at < bytes.length; at += chunkSize) {
    if (!stream.send(bytes.subarray(at, at + chunkSize))) await stream.onDrain()
  }
}

// Sends one direct-message request on a new stream and returns the decoded
// response.
export async function sendDm (node, target, bytes) {
  const stream = typeof target.newStream === 'function'
    ? await target.newStream(DM_PROTOCOL, { maxOutboundStreams: 1000 })
    : await node.dialProtocol(target, DM_PROTOCOL, { maxOutboundStreams: 1000 })
  // Listen before the response can arrive: a v3 stream does not keep data
  // that comes in while nobody reads.
  const response = readAll(stream)
  await sendAll(stream, cborEncode(bytes))
  await stream.close()
  return cborDecode(await response)
}

// Where each transport listens on loopback, on a port the system picks.
export const LOOPBACK = {
  tcp: '/ip4/127.0.0.1/tcp/0',
  quic: '/ip4/127.0.0.1/udp/0/quic-v1'
}

// @chainsafe/libp2p-quic needs Node 22, so it is loaded only by a node that
// asks for QUIC: the TCP suites keep running on the system's Node 20.
async function makeTransport (transport) {
  if (transport === 'tcp') return tcp()
  if (transport === 'quic') return (await import('@chainsafe/libp2p-quic')).quic()
  throw new Error(`unknown transport ${transport}`)
}

// A js node on one transport ('tcp' or 'quic'). With listen, it listens on
// loopback; with serveDm, it answers direct-message requests with the empty
// array and records them.
export async function createJsNode ({ listen = false, serveDm = false, transport = 'tcp' } = {}) {
  const node = await createLibp2p({
    start: false,
    addresses: { listen: listen ? [LOOPBACK[transport]] : [] },
    transports: [await makeTransport(transport)],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() },
    connectionManager: { inboundConnectionThreshold: 10000, maxIncomingPendingConnections: 1000 }
  })
  // @libp2p/identify derives its version text from the protocol prefix; this
  // network's peers announce their own.
  node.services.identify.host.protocolVersion = ID_PROTOCOL_VERSION
  const requests = []
  if (serveDm) {
    await node.handle(DM_PROTOCOL, async (stream) => {
      try {
        const data = cborDecode(await readAll(stream))
        requests.push(data)
        stream.send(EMPTY_ARRAY)
        await stream.close()
      } catch (err) {
        stream.abort(err)
      }
    }, { maxInboundStreams: 1000, maxOutboundStreams: 1000 })
  }
  await node.start()
  return { node, requests }
}

export { multiaddr }

// A running tavoku-peer whose JSON lines are collected as they come.
export class TavokuPeer {
  constructor (args, binary = process.env.TAVOKU_PEER) {
    if (!binary) throw new Error('TAVOKU_PEER must name the tavoku-peer binary')
    this.events = []
    this.waiters = []
    this.stderr = ''
    this.child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    this.child.stderr.on('data', d => { this.stderr += d })
    this.exited = new Promise(resolve => this.child.on('close', code => resolve(code)))
    createInterface({ input: this.child.stdout }).on('line', line => {
      const event = JSON.parse(line)
      this.events.push(event)
      for (const w of [...this.waiters]) w()
    })
  }

  // The first event (from the start) that satisfies predicate.
  async waitFor (predicate, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs
    for (;;) {
      const found = this.events.find(predicate)
      if (found) return found
      if (Date.now() > deadline) {
        throw new Error(`no matching event; got ${JSON.stringify(this.events)}\n${this.stderr}`)
      }
      await new Promise(resolve => {
        const w = () => { this.waiters = this.waiters.filter(x => x !== w); resolve() }
        this.waiters.push(w)
        setTimeout(w, 100)
      })
    }
  }

  // Ends the peer by closing its standard input; resolves to its exit code.
  async stop () {
    this.child.stdin.end()
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000)
    const code = await this.exited
    clearTimeout(timer)
    return code
  }
}

// Starts `tavoku-peer listen` on loopback over transport ('tcp' or 'quic');
// resolves to the peer and its dialable address.
export async function startTavokuListener (extra = [], { transport = 'tcp' } = {}) {
  const peer = new TavokuPeer(['listen', '--listen', LOOPBACK[transport], ...extra])
  const { peer_id: peerId } = await peer.waitFor(e => e.event === 'peer_id')
  const { address } = await peer.waitFor(e => e.event === 'listening')
  return { peer, peerId, address: `${address}/p2p/${peerId}` }
}

// Runs a one-shot tavoku-peer command; resolves to its exit code and events.
export async function runTavoku (args) {
  const peer = new TavokuPeer(args)
  peer.child.stdin.end()
  const timer = setTimeout(() => peer.child.kill('SIGKILL'), 60000)
  const code = await peer.exited
  clearTimeout(timer)
  await new Promise(resolve => setImmediate(resolve))
  return { code, events: peer.events, stderr: peer.stderr }
}

export function hex (bytes) {
  return Buffer.from(bytes).toString('hex')
}
