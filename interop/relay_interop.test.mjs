// Circuit relay v2 between our libp2p and js-libp2p: our tavoku-relay
// serving two js nodes, and our client (tavoku-peer relay reserve) behind a
// js relay. Run by ctest with TAVOKU_PEER and TAVOKU_RELAY set.
import './polyfill.mjs'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { after, before, describe, it } from 'node:test'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'
import {
  DM_PROTOCOL, EMPTY_ARRAY, TavokuPeer, cborDecode, cborEncode, hex, multiaddr, readAll,
  runTavoku, sendAll
} from './js_peer.mjs'

const ECHO_PROTOCOL = '/test/echo/1.0.0'

// Waits until check() returns something truthy; polls, bounded.
async function eventually (check, timeoutMs = 20000, what = 'condition') {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise(resolve => setTimeout(resolve, 100))
  }
}

// A js node that can dial and listen through relays; services extra.
async function createRelayedJsNode ({ listen = [], services = {} } = {}) {
  const node = await createLibp2p({
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping(), ...services }
  })
  return node
}

// Starts the real tavoku-relay with a fresh key on a loopback port the
// system picks; resolves to its JSON line.
async function startTavokuRelay () {
  const binary = process.env.TAVOKU_RELAY
  if (!binary) throw new Error('TAVOKU_RELAY must name the tavoku-relay binary')
  const dir = mkdtempSync(join(tmpdir(), 'tavoku-relay-'))
  const child = spawn(binary, ['--listen', '/ip4/127.0.0.1/tcp/0', '--key-file',
    join(dir, 'key.hex')], { stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', d => { stderr += d })
  const exited = new Promise(resolve => child.on('close', code => resolve(code)))
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no JSON line: ${stderr}`)), 20000)
    createInterface({ input: child.stdout }).once('line', l => { clearTimeout(timer); resolve(l) })
  })
  const info = JSON.parse(line)
  return {
    info,
    async stop () {
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000)
      const code = await exited
      clearTimeout(timer)
      rmSync(dir, { recursive: true, force: true })
      return code
    }
  }
}

describe('our relay serves js peers', () => {
  let relay
  let listener
  let dialer
  before(async () => {
    relay = await startTavokuRelay()
  })
  after(async () => {
    await dialer?.stop()
    await listener?.stop()
    if (relay) assert.equal(await relay.stop(), 0)
  })

  it('lets a js listener reserve and a js dialer reach it through the circuit', async () => {
    const relayAddr = relay.info.addrs[0]
    listener = await createRelayedJsNode({ listen: [`${relayAddr}/p2p-circuit`] })
    await listener.handle(ECHO_PROTOCOL, async (stream) => {
      try {
        const data = await readAll(stream)
        await sendAll(stream, data)
        await stream.close()
      } catch (err) {
        stream.abort(err)
      }
    }, { runOnLimitedConnection: true })
    // The reservation's address, as the listener advertises it.
    const circuitAddr = await eventually(() => listener.getMultiaddrs().find(a =>
      a.toString().startsWith(`${relayAddr}/p2p-circuit`)), 20000, 'circuit address')
    assert.ok(circuitAddr.toString().endsWith(`/p2p/${listener.peerId}`))

    dialer = await createRelayedJsNode()
    const connection = await dialer.dial(circuitAddr)
    assert.equal(connection.remotePeer.toString(), listener.peerId.toString())
    assert.ok(connection.limits != null, 'a relayed connection is limited')
    assert.ok(connection.remoteAddr.toString().includes('/p2p-circuit'))

    const payload = randomBytes(100 * 1024)
    const stream = await connection.newStream(ECHO_PROTOCOL, { runOnLimitedConnection: true })
    const echoed = readAll(stream)
    await sendAll(stream, payload)
    await stream.close()
    assert.equal(hex(await echoed), hex(payload))
  })
})

describe('our client behind a js relay', () => {
  let relay
  let ours
  let js
  before(async () => {
    relay = await createLibp2p({
      addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services: {
        identify: identify(),
        ping: ping(),
        // Raised from 2 minutes and 128 KiB, as our own relay grants.
        relay: circuitRelayServer({
          reservations: {
            defaultDurationLimit: 10 * 60 * 1000,
            defaultDataLimit: BigInt(256 * 1024 * 1024)
          }
        })
      }
    })
  })
  after(async () => {
    await js?.stop()
    const code = ours ? await ours.stop() : 0
    await relay?.stop()
    assert.equal(code, 0)
  })

  it('reserves on the js relay and receives direct messages through it', async () => {
    const relayAddr = relay.getMultiaddrs()[0].toString()
    ours = new TavokuPeer(['relay', 'reserve', relayAddr])
    const { peer_id: peerId } = await ours.waitFor(e => e.event === 'peer_id')
    const { address } = await ours.waitFor(e => e.event === 'reserved')
    assert.equal(address, `${relayAddr}/p2p-circuit/p2p/${peerId}`)

    // Our own dialer through the js relay.
    const data = randomBytes(16 * 1024)
    const sent = await runTavoku(['send', '--to', address, '--data-hex', hex(data)])
    assert.equal(sent.code, 0, sent.stderr)
    assert.ok(sent.events.some(e => e.event === 'ack'))
    await ours.waitFor(e => e.event === 'request' && e.data_hex === hex(data))

    // And a js dialer.
    js = await createRelayedJsNode()
    const connection = await js.dial(multiaddr(address))
    assert.equal(connection.remotePeer.toString(), peerId)
    const stream = await connection.newStream(DM_PROTOCOL, { runOnLimitedConnection: true })
    const response = readAll(stream)
    const small = Uint8Array.of(7, 8, 9)
    await sendAll(stream, cborEncode(small))
    await stream.close()
    assert.deepEqual(cborDecode(await response), cborDecode(EMPTY_ARRAY))
    await ours.waitFor(e => e.event === 'request' && e.data_hex === hex(small))
  })
})
