// Our libp2p against js-libp2p v3, both directions: identify, ping and the
// direct-message protocol byte for byte. Run by ctest with TAVOKU_PEER set.
import './polyfill.mjs'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { after, before, describe, it } from 'node:test'
import {
  DM_PROTOCOL, ID_PROTOCOL_VERSION, createJsNode, hex, multiaddr, runTavoku, sendDm,
  startTavokuListener
} from './js_peer.mjs'

// The largest message the node accepts (a 50 MiB file as base64 with room
// for its texts) and its largest encoding, as our reader's limit is set
// from them.
const MAX_MESSAGE = 69979051
const MAX_REQUEST = 2 * MAX_MESSAGE + 5

describe('js dials us', () => {
  let ours
  let js
  before(async () => {
    ours = await startTavokuListener()
    js = await createJsNode()
  })
  after(async () => {
    await js?.node.stop()
    assert.equal(await ours?.peer.stop(), 0)
  })

  it('identifies us with our protocol version and protocols', async () => {
    const identified = new Promise(resolve => {
      js.node.addEventListener('peer:identify', evt => resolve(evt.detail), { once: true })
    })
    const connection = await js.node.dial(multiaddr(ours.address))
    assert.equal(connection.remotePeer.toString(), ours.peerId)
    const info = await identified
    assert.equal(info.protocolVersion, ID_PROTOCOL_VERSION)
    // The DHT is not listed: a node without a confirmed external address
    // takes part as a client only.
    assert.deepEqual([...info.protocols].sort(), [
      '/ipfs/id/1.0.0', '/ipfs/ping/1.0.0', '/libp2p/autonat/1.0.0',
      '/libp2p/circuit/relay/0.2.0/stop', '/libp2p/dcutr', '/meshsub/1.0.0', '/meshsub/1.1.0',
      DM_PROTOCOL
    ])
    assert.ok(info.listenAddrs.some(a => ours.address.startsWith(a.toString())))
    await ours.peer.waitFor(e => e.event === 'connected')
  })

  it('answers pings', async () => {
    const rtt = await js.node.services.ping.ping(multiaddr(ours.address))
    assert.ok(rtt >= 0)
  })

  it('receives a request byte for byte and acknowledges it with the empty array', async () => {
    const data = new Uint8Array(4096)
    for (let i = 0; i < data.length; i++) data[i] = i % 256
    const response = await sendDm(js.node, multiaddr(ours.address), data)
    assert.equal(response.length, 0)
    const event = await ours.peer.waitFor(e => e.event === 'request' && e.size === data.length)
    assert.equal(event.data_hex, hex(data))
    assert.equal(event.peer_id, js.node.peerId.toString())
  })

  it('refuses a request above its limit without harming the connection', async () => {
    const [connection] = js.node.getConnections()
    // One byte more than the largest message, every byte taking two.
    const data = new Uint8Array(MAX_MESSAGE + 1).fill(0xff)
    await assert.rejects(sendDm(js.node, connection, data))
    // The next request on the same connection passes.
    const small = await sendDm(js.node, connection, Uint8Array.of(1, 2, 3))
    assert.equal(small.length, 0)
    assert.equal(connection.status, 'open')
    assert.equal(js.node.getConnections().length, 1)
    assert.ok(ours.peer.events.every(e => e.event !== 'request' || e.size !== data.length))
    assert.ok(2 * data.length + 5 > MAX_REQUEST)
  })

  it('carries many concurrent streams on one connection', async () => {
    const [connection] = js.node.getConnections()
    const payloads = Array.from({ length: 100 }, (_, i) => randomBytes(1000 + i))
    const responses = await Promise.all(payloads.map(p => sendDm(js.node, connection, p)))
    assert.ok(responses.every(r => r.length === 0))
    for (const p of payloads) {
      await ours.peer.waitFor(e => e.event === 'request' && e.data_hex === hex(p))
    }
    assert.equal(js.node.getConnections().length, 1)
  })
})

describe('we dial js', () => {
  let js
  let address
  before(async () => {
    js = await createJsNode({ listen: true, serveDm: true })
    address = js.node.getMultiaddrs()[0].toString()
  })
  after(async () => { await js?.node.stop() })

  it('sends a request that arrives byte for byte and is acknowledged', async () => {
    const data = randomBytes(10000)
    const { code, events, stderr } = await runTavoku(['send', '--to', address, '--data-hex', hex(data)])
    assert.equal(code, 0, stderr)
    assert.deepEqual(events, [{ event: 'ack', peer_id: js.node.peerId.toString() }])
    assert.equal(hex(js.requests.at(-1)), hex(data))
  })

  it('reads js identify record with the protocol version and protocol list', async () => {
    const { code, events, stderr } = await runTavoku(['identify', '--to', address])
    assert.equal(code, 0, stderr)
    const [record] = events
    assert.equal(record.protocol_version, ID_PROTOCOL_VERSION)
    assert.ok(record.protocols.includes(DM_PROTOCOL))
    assert.ok(record.protocols.includes('/ipfs/ping/1.0.0'))
    assert.ok(record.listen_addrs.length > 0)
    assert.match(record.observed_addr, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+/)
    assert.match(record.agent_version, /libp2p/)
  })

  it('reports an error for a peer that is not the one named', async () => {
    const other = (await createJsNode()).node
    const wrong = `${js.node.getMultiaddrs()[0].decapsulateCode(421)}/p2p/${other.peerId}`
    await other.stop()
    const { code, events } = await runTavoku(['send', '--to', wrong, '--data-hex', '00'])
    assert.equal(code, 1)
    assert.equal(events[0].event, 'error')
  })
})

describe('two of our peers', () => {
  it('exchange a request the same way', async () => {
    const ours = await startTavokuListener()
    try {
      const data = randomBytes(2000)
      const { code, events, stderr } = await runTavoku(['send', '--to', ours.address, '--data-hex', hex(data)])
      assert.equal(code, 0, stderr)
      assert.equal(events[0].event, 'ack')
      const event = await ours.peer.waitFor(e => e.event === 'request')
      assert.equal(event.data_hex, hex(data))
    } finally {
      assert.equal(await ours.peer.stop(), 0)
    }
  })
})
