// AutoNAT v1 between our libp2p and js-libp2p's @libp2p/autonat, both
// ways. Both refuse to dial loopback, private and documentation addresses,
// so this runs in a network namespace of its own (in_private_net.sh) where
// 11.0.0.1 (ours) and 12.0.0.1 (js) stand for two hosts of the internet.
// Run by ctest with TAVOKU_PEER set.
import './polyfill.mjs'
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNAT } from '@libp2p/autonat'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'
import { TavokuPeer, multiaddr } from './js_peer.mjs'

const OURS = '11.0.0.1'
const THEIRS = '12.0.0.1'
const inPrivateNet = process.env.TAVOKU_PRIVATE_NET === '1'

async function createAutonatNode () {
  return createLibp2p({
    addresses: { listen: [`/ip4/${THEIRS}/tcp/0`] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping(), autoNAT: autoNAT({ startupDelay: 0 }) }
  })
}

// Starts `tavoku-peer autonat`; resolves to the peer, its id and its first
// listen address (when it listens).
async function startTavokuAutonat (args) {
  const peer = new TavokuPeer(['autonat', '--probe-interval-ms', '300', ...args])
  const { peer_id: peerId } = await peer.waitFor(e => e.event === 'peer_id')
  let address
  if (args.includes('--listen')) {
    address = (await peer.waitFor(e => e.event === 'listening')).address
  }
  return { peer, peerId, address }
}

// The js node's own addresses and whether a peer has confirmed each.
function verification (node) {
  return node.services.autoNAT.components.addressManager.getAddressesWithMetadata()
    .map(({ multiaddr, verified }) => ({ address: multiaddr.toString(), verified }))
}

async function until (condition, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise(resolve => setTimeout(resolve, 50))
  }
}

describe('js asks us', { skip: !inPrivateNet && 'needs in_private_net.sh' }, () => {
  let ours
  const nodes = []
  before(async () => {
    ours = await startTavokuAutonat(['--listen', `/ip4/${OURS}/tcp/0`])
  })
  after(async () => {
    for (const node of nodes) await node.stop()
    assert.equal(await ours?.peer.stop(), 0)
  })

  it('confirms the js node\'s listen address by dialling it back', async () => {
    const node = await createAutonatNode()
    nodes.push(node)
    const [own] = verification(node)
    assert.ok(own.address.startsWith(`/ip4/${THEIRS}/tcp/`))
    // js advertises no address it has not had confirmed.
    assert.equal(own.verified, false)
    assert.deepEqual(node.getMultiaddrs(), [])

    await node.dial(multiaddr(`${ours.address}/p2p/${ours.peerId}`))
    await until(() => verification(node)[0]?.verified, 'js to verify its address')
    assert.deepEqual(node.getMultiaddrs().map(String), [`${own.address}/p2p/${node.peerId}`])

    const served = await ours.peer.waitFor(e => e.event === 'autonat_probe' &&
      e.direction === 'inbound' && e.peer_id === node.peerId.toString())
    assert.equal(served.status, 'OK')
    assert.equal(served.address, own.address)
    assert.deepEqual(served.addresses, [own.address])
  })
})

describe('we ask js', { skip: !inPrivateNet && 'needs in_private_net.sh' }, () => {
  const nodes = []
  const peers = []
  after(async () => {
    for (const node of nodes) await node.stop()
    for (const peer of peers) assert.equal(await peer.stop(), 0)
  })

  it('reads a refusal as a refusal and keeps the status', async () => {
    const node = await createAutonatNode()
    nodes.push(node)
    // An address global to us (documentation ranges count under this
    // scope) that js will not dial: it refuses private and documentation
    // ranges, and any IP but the one the request came from.
    const ours = await startTavokuAutonat(['--scope', 'documentation',
      '--external', '/ip4/203.0.113.7/tcp/4001',
      '--dial', jsAddress(node)])
    peers.push(ours.peer)
    const probe = await ours.peer.waitFor(e => e.event === 'autonat_probe' &&
      e.direction === 'outbound' && e.server === node.peerId.toString())
    assert.equal(probe.result, 'refused')
    assert.match(probe.error, /^E_DIAL_REFUSED/)
    assert.deepEqual(probe.addresses, ['/ip4/203.0.113.7/tcp/4001'])
    assert.ok(!ours.peer.events.some(e => e.event === 'autonat_status'))
  })

  it('asks about its listen address, which js cannot confirm', async () => {
    const node = await createAutonatNode()
    nodes.push(node)
    const ours = await startTavokuAutonat(['--listen', `/ip4/${OURS}/tcp/0`,
      '--dial', jsAddress(node)])
    peers.push(ours.peer)
    const probe = await ours.peer.waitFor(e => e.event === 'autonat_probe' &&
      e.direction === 'outbound' && e.server === node.peerId.toString())
    assert.deepEqual(probe.addresses, [ours.address])
    // @libp2p/autonat 3.x "dials" a peer by taking the connection the
    // request came on, compares its remote address with the one asked
    // about, and then closes that connection before it answers. So it never
    // answers a probe over a connection we opened: the stream ends first.
    // Were it to answer, only our listen address could be confirmed.
    if (probe.result === 'reachable') {
      assert.equal(probe.address, ours.address)
    } else {
      assert.equal(probe.result, 'failed')
    }
    assert.notEqual(probe.result, 'unreachable')
  })
})

// Where the js node listens, with its peer id. (getMultiaddrs() lists only
// addresses some peer has confirmed.)
function jsAddress (node) {
  const listening = node.services.autoNAT.components.transportManager.getAddrs().map(String)
  const address = listening.find(a => a.startsWith(`/ip4/${THEIRS}/tcp/`))
  if (!address) throw new Error('js node does not listen on TCP')
  return `${address}/p2p/${node.peerId}`
}
