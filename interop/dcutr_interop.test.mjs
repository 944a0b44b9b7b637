// Hole punching (DCUtR) between our libp2p and js-libp2p's @libp2p/dcutr.
// Run by ctest inside a network namespace (in_netns.sh) whose loopback
// carries 11.0.0.1 and 11.0.0.2: js-libp2p offers and dials only public
// addresses, so 127.0.0.1 would end every exchange at once.
//
// We start the exchange, js answers: our tavoku-dcutr-peer takes the
// connection js makes to its "relayed" port as one that came through a
// relay (there is no relay client of ours to reach js through a real
// relay). The other direction, js starting, needs js to see an inbound
// circuit-relay connection from us, so it waits for our relay client.
import './polyfill.mjs'
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { dcutr } from '@libp2p/dcutr'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { TavokuPeer } from './js_peer.mjs'

const JS_IP = '11.0.0.1'
const OUR_IP = '11.0.0.2'
// js-libp2p offers a public listen address only once it is confirmed
// (AutoNAT) or announced; the namespace is ours alone, so a fixed port is
// free to announce.
const JS_ADDRESS = `/ip4/${JS_IP}/tcp/4001`

describe('hole punching, js answering', () => {
  let js
  let ours
  before(async () => {
    js = await createLibp2p({
      addresses: { listen: [JS_ADDRESS], announce: [JS_ADDRESS] },
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services: { identify: identify(), dcutr: dcutr() }
    })
    ours = new TavokuPeer(
      ['--relayed', `/ip4/${OUR_IP}/tcp/0`, '--listen', `/ip4/${OUR_IP}/tcp/0`],
      process.env.TAVOKU_DCUTR_PEER)
  })
  after(async () => {
    await js?.stop()
    assert.equal(await ours?.stop(), 0)
  })

  it('exchanges addresses with us and the two connect directly', async () => {
    const { peer_id: peerId } = await ours.waitFor(e => e.event === 'peer_id')
    const relayedAt = (await ours.waitFor(e => e.event === 'listening' && e.relayed === 'true')).address
    const directAt = (await ours.waitFor(e => e.event === 'listening' && e.relayed === 'false')).address
    const identified = []
    js.addEventListener('peer:identify', evt => identified.push(evt.detail))
    await js.dial(multiaddr(`${relayedAt}/p2p/${peerId}`))
    await ours.waitFor(e => e.event === 'connected' && e.relayed === 'true')

    const outcome = await ours.waitFor(e => e.event === 'upgraded' || e.event === 'upgrade_failed', 30000)
    assert.equal(outcome.event, 'upgraded', JSON.stringify(outcome))
    assert.equal(outcome.peer_id, js.peerId.toString())
    // js dialed the address we offered in CONNECT, as the initiator of the
    // new connection.
    const direct = js.getConnections()
      .filter(c => c.remotePeer.toString() === peerId && c.remoteAddr.toString().startsWith(directAt))
    assert.ok(direct.length >= 1, js.getConnections().map(c => c.remoteAddr.toString()).join(' '))
    assert.equal(direct[0].direction, 'outbound')
    // We took it in as a direct connection, and it carries streams: js's
    // identify runs over it.
    await ours.waitFor(e => e.event === 'connected' && e.relayed === 'false' && e.direction === 'inbound')
    const deadline = Date.now() + 10000
    while (!identified.some(i => i.connection === direct[0]) && Date.now() < deadline) {
      await new Promise(resolve => setTimeout(resolve, 50))
    }
    assert.ok(identified.some(i => i.connection === direct[0] && i.peerId.toString() === peerId))
  })
})
