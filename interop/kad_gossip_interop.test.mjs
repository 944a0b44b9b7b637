// Kademlia ("/tavoku/kad/1.0.0") and gossipsub between our libp2p
// (build/bin/tavoku-pubsub-dht-peer, driven by JSON lines) and js-libp2p v3
// with @libp2p/kad-dht and @libp2p/gossipsub, on 127.0.0.1.
//
// The js nodes run as this network's peers do: the DHT under our protocol
// name, in server mode, keeping loopback addresses (the default mapper
// drops private ones), with a validator for the "/tavoku/" key namespace;
// gossipsub with strict signing and message ids that are the BLAKE3 hash of
// the data. Messages no honest router sends (unsigned, forged, oversize,
// repeated) come from a bare js node that writes RPCs on its own stream.
import './polyfill.mjs'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { after, before, describe, it } from 'node:test'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { gossipsub } from '@libp2p/gossipsub'
import { RPC } from '@libp2p/gossipsub/message'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { blake3 } from '@noble/hashes/blake3.js'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import { sha256 as sha256Hasher } from 'multiformats/hashes/sha2'
import { TavokuPeer, hex } from './js_peer.mjs'

const KAD_PROTOCOL = '/tavoku/kad/1.0.0'
const MESHSUB = '/meshsub/1.1.0'
const SIGNATURE_PREFIX = new TextEncoder().encode('libp2p-pubsub:')
// Our largest RPC; a message with one byte more data than this cannot fit.
const MAX_RPC = 65536
const WAIT_MS = 20000

const text = (s) => new TextEncoder().encode(s)
const recordKey = (name) => text(`/tavoku/${name}-${randomBytes(6).toString('hex')}`)
const sha256 = (bytes) => createHash('sha256').update(bytes).digest()

// A record key whose point in the keyspace is nearer to peer near than to
// peer far (both peer ids as text).
function keyNearer (name, near, far) {
  const point = (id) => sha256(peerIdFromString(id).toMultihash().bytes)
  const nearPoint = point(near)
  const farPoint = point(far)
  for (let i = 0; i < 1000; i++) {
    const key = recordKey(name)
    const k = sha256(key)
    for (let b = 0; b < 32; b++) {
      const dn = k[b] ^ nearPoint[b]
      const df = k[b] ^ farPoint[b]
      if (dn < df) return key
      if (dn > df) break
    }
  }
  throw new Error('no key found nearer to one peer than to another')
}
const sleep = (ms) => new Promise(resolve => setTimeout(resolve, ms))

// Polls condition until it holds; throws after timeoutMs.
async function until (condition, what, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await condition()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// Our peer, with commands written as JSON lines and answered by events
// carrying the command's tag.
class OurPeer extends TavokuPeer {
  static async start () {
    const peer = new OurPeer(['--listen', '/ip4/127.0.0.1/tcp/0'], process.env.TAVOKU_PUBSUB_DHT_PEER)
    const { peer_id: peerId } = await peer.waitFor(e => e.event === 'peer_id')
    const { address } = await peer.waitFor(e => e.event === 'listening')
    peer.peerId = peerId
    peer.address = `${address}/p2p/${peerId}`
    peer.nextTag = 0
    return peer
  }

  send (command) {
    const tag = `t${this.nextTag++}`
    this.child.stdin.write(JSON.stringify({ ...command, tag }) + '\n')
    return tag
  }

  // Sends a command and resolves to the first event that answers it.
  async call (command, events, timeoutMs = WAIT_MS) {
    const tag = this.send(command)
    return this.waitFor(e => e.tag === tag && events.includes(e.event), timeoutMs)
  }

  messages (data) {
    return this.events.filter(e => e.event === 'message' && e.data === hex(data))
  }

  async stats () {
    return this.call({ cmd: 'stats' }, ['stats'])
  }
}

// A js node of this network. dht: with kad-dht; gossip: with gossipsub.
async function createJsNode ({ dht = true, dhtClient = false, gossip = true, privateKey } = {}) {
  const services = { identify: identify(), ping: ping() }
  if (dht) {
    services.dht = kadDHT({
      protocol: KAD_PROTOCOL,
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { tavoku: async () => {} },
      selectors: { tavoku: () => 0 },
      // A node that holds a record before it knows anybody.
      allowQueryWithZeroPeers: true
    })
  }
  if (gossip) {
    services.pubsub = gossipsub({
      globalSignaturePolicy: 'StrictSign',
      msgIdFn: (message) => blake3(message.data),
      heartbeatInterval: 1000,
      emitSelf: false
    })
  }
  const node = await createLibp2p({
    ...(privateKey ? { privateKey } : {}),
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services
  })
  if (dht) await node.services.dht.setMode(dhtClient ? 'client' : 'server')
  return node
}

function addressOf (node) {
  return node.getMultiaddrs().find(a => a.toString().startsWith('/ip4/127.0.0.1/'))
}

// Whether js's routing table holds peerId.
async function jsKnows (node, peerId) {
  return (await node.services.dht.routingTable.find(peerIdFromString(peerId))) != null
}

// The record's value (hex) from a js get, or null once the query ends
// without one.
async function jsGet (node, key) {
  try {
    for await (const event of node.services.dht.get(key, { signal: AbortSignal.timeout(WAIT_MS) })) {
      if (event.name === 'VALUE') return hex(event.value)
    }
  } catch (err) {
    if (err.name !== 'NotFoundError') throw err
  }
  return null
}

// Puts a record from js and waits for the query to end.
async function jsPut (node, key, value) {
  for await (const event of node.services.dht.put(key, value, { signal: AbortSignal.timeout(WAIT_MS) })) {
    void event
  }
}

// Connects our peer to js (we dial) and waits until both routing tables
// hold the other.
async function connectDht (ours, node) {
  const peerId = node.peerId.toString()
  const dialed = await ours.call({ cmd: 'dial', address: `${addressOf(node)}/p2p/${peerId}` },
    ['dialed', 'dial_failed'])
  assert.equal(dialed.event, 'dialed', JSON.stringify(dialed))
  await ours.waitFor(e => e.event === 'routing_updated' && e.peer_id === peerId)
  await until(() => jsKnows(node, ours.peerId), `js to add ${ours.peerId} to its table`)
}

describe('kademlia', () => {
  const ours = []
  const js = []
  after(async () => {
    await Promise.all(js.map(n => n.stop()))
    for (const peer of ours) assert.equal(await peer.stop(), 0)
  })
  const ourPeer = async () => { const p = await OurPeer.start(); ours.push(p); return p }
  const jsNode = async () => { const n = await createJsNode({ gossip: false }); js.push(n); return n }

  it('a record we put is stored at js and found there', async () => {
    const o = await ourPeer()
    const j = await jsNode()
    await connectDht(o, j)
    const key = recordKey('ours')
    const value = text('put by our peer')
    const put = await o.call({ cmd: 'put', key: hex(key), value: hex(value) }, ['put_done', 'error'])
    assert.equal(put.event, 'put_done', JSON.stringify(put))
    assert.equal(put.success, 'true', o.stderr)
    assert.equal(put.stored_at, '1')
    assert.equal(await jsGet(j, key), hex(value))
  })

  it('a record js puts is stored with us and found here', async () => {
    const o = await ourPeer()
    const j = await jsNode()
    await connectDht(o, j)
    const key = recordKey('js')
    const value = text('put by js')
    await jsPut(j, key, value)
    const got = await o.call({ cmd: 'get', key: hex(key) }, ['record', 'record_not_found', 'error'])
    assert.equal(got.event, 'record', JSON.stringify(got))
    assert.equal(got.value, hex(value))
    // Our own copy answered: js's PUT_VALUE reached our store.
    assert.equal(got.from, '')
  })

  it('a js client stores and finds records through us and stays out of our table', async () => {
    const o = await ourPeer()
    const client = await createJsNode({ gossip: false, dhtClient: true })
    js.push(client)
    const clientId = client.peerId.toString()
    await client.dial(multiaddr(o.address))
    const identified = await o.waitFor(e => e.event === 'identified' && e.peer_id === clientId)
    assert.ok(!identified.protocols.split(' ').includes(KAD_PROTOCOL), identified.protocols)
    await until(() => jsKnows(client, o.peerId), 'the js client to add us to its table')
    assert.equal((await o.stats()).routing_table_size, '0')
    assert.ok(!o.events.some(e => e.event === 'routing_updated' && e.peer_id === clientId))

    const fromClient = recordKey('client')
    await jsPut(client, fromClient, text('put by a js client'))
    const got = await o.call({ cmd: 'get', key: hex(fromClient) }, ['record', 'record_not_found', 'error'])
    assert.equal(got.event, 'record', JSON.stringify(got))
    assert.equal(got.value, hex(text('put by a js client')))
    assert.equal(got.from, '')

    const fromUs = recordKey('for-client')
    const put = await o.call({ cmd: 'put', key: hex(fromUs), value: hex(text('ours')) }, ['put_done', 'error'])
    assert.equal(put.event, 'put_done', JSON.stringify(put))
    // Nobody in our table to put it at: only our own copy answers.
    assert.equal(put.stored_at, '0')
    assert.equal(await jsGet(client, fromUs), hex(text('ours')))
  })

  it('we find a record held by a peer we learn of only from js', async () => {
    // The holder stores the record while it knows nobody, so only it has
    // it; the finder knows only the js node in between.
    const holder = await ourPeer()
    const middle = await jsNode()
    const finder = await ourPeer()
    const key = recordKey('far')
    const value = text('held by one peer alone')
    const put = await holder.call({ cmd: 'put', key: hex(key), value: hex(value) }, ['put_done', 'error'])
    assert.equal(put.event, 'put_done', JSON.stringify(put))
    assert.equal(put.stored_at, '0')
    await connectDht(holder, middle)
    await connectDht(finder, middle)
    assert.ok(!finder.events.some(e => e.event === 'connected' && e.peer_id === holder.peerId))

    const got = await finder.call({ cmd: 'get', key: hex(key) }, ['record', 'record_not_found', 'error'], 60000)
    assert.equal(got.event, 'record', JSON.stringify(got))
    assert.equal(got.value, hex(value))
    assert.equal(got.from, holder.peerId)
  })

  it('js finds a record held by a peer it learns of only from us', async () => {
    const holder = await jsNode()
    const middle = await ourPeer()
    const finder = await jsNode()
    // js follows only peers nearer to the key than the one that named
    // them, so the holder must be nearer than we are.
    const key = keyNearer('far-js', holder.peerId.toString(), middle.peerId)
    const value = text('held by one js node alone')
    await jsPut(holder, key, value)
    await connectDht(middle, holder)
    await connectDht(middle, finder)
    assert.equal(finder.getConnections(holder.peerId).length, 0)
    const stats = await middle.stats()
    assert.equal(stats.records, '0')

    assert.equal(await jsGet(finder, key), hex(value))
    assert.ok(finder.getConnections(holder.peerId).length > 0)
  })

  it('a key we provide is found at js, and one js provides is found here', async () => {
    const o = await ourPeer()
    const j = await jsNode()
    await connectDht(o, j)
    // Provider keys are the multihash of a content id, as js names them.
    const ours = await contentId('provided by us')
    const provided = await o.call({ cmd: 'provide', key: hex(ours.multihash.bytes) }, ['provided', 'error'])
    assert.equal(provided.event, 'provided', JSON.stringify(provided))
    assert.equal(provided.announced_to, '1')
    assert.deepEqual(await jsProviders(j, ours), [o.peerId])

    const theirs = await contentId('provided by js')
    for await (const event of j.services.dht.provide(theirs, { signal: AbortSignal.timeout(WAIT_MS) })) {
      void event
    }
    const found = await o.call({ cmd: 'providers', key: hex(theirs.multihash.bytes) }, ['providers', 'error'])
    assert.equal(found.event, 'providers', JSON.stringify(found))
    assert.deepEqual(found.peers.split(','), [j.peerId.toString()])
  })
})

async function contentId (name) {
  const digest = await sha256Hasher.digest(text(`${name} ${randomBytes(6).toString('hex')}`))
  return CID.createV1(0x55, digest)
}

// The providers js finds for a content id, as peer id texts.
async function jsProviders (node, cid) {
  const found = new Set()
  for await (const event of node.services.dht.findProviders(cid, { signal: AbortSignal.timeout(WAIT_MS) })) {
    if (event.name === 'PROVIDER') for (const p of event.providers) found.add(p.id.toString())
  }
  return [...found]
}

// Length-prefixed framing of one RPC.
function frame (bytes) {
  const prefix = []
  let n = bytes.length
  while (n >= 0x80) { prefix.push((n & 0x7f) | 0x80); n >>>= 7 }
  prefix.push(n)
  const out = new Uint8Array(prefix.length + bytes.length)
  out.set(prefix, 0)
  out.set(bytes, prefix.length)
  return out
}

let nextSeqno = 1n
function seqnoBytes () {
  const out = new Uint8Array(8)
  new DataView(out.buffer).setBigUint64(0, nextSeqno++)
  return out
}

// A message by author's key, signed by signer's (the same for a genuine
// one).
async function signedMessage (author, signer, topic, data) {
  const message = { from: author.peerId.toMultihash().bytes, data, seqno: seqnoBytes(), topic }
  const unsigned = RPC.Message.encode(message)
  const payload = new Uint8Array(SIGNATURE_PREFIX.length + unsigned.length)
  payload.set(SIGNATURE_PREFIX, 0)
  payload.set(unsigned, SIGNATURE_PREFIX.length)
  return { ...message, signature: await signer.sign(payload) }
}

// A js node without gossipsub that writes RPCs to our peer by hand.
async function rawSender (ours) {
  const privateKey = await generateKeyPair('Ed25519')
  const node = await createJsNode({ dht: false, gossip: false, privateKey })
  const stream = await node.dialProtocol(multiaddr(ours.address), MESHSUB)
  return {
    node,
    privateKey,
    peerId: node.peerId,
    async send (rpc) {
      if (!stream.send(frame(RPC.encode({ subscriptions: [], messages: [], ...rpc })))) {
        await stream.onDrain({ signal: AbortSignal.timeout(WAIT_MS) })
      }
    },
    async stop () { await node.stop() }
  }
}

describe('gossipsub', () => {
  const TOPIC = 'tavoku-interop'
  let ours
  let j
  const jsReceived = []
  before(async () => {
    ours = await OurPeer.start()
    j = await createJsNode({ dht: false })
    j.services.pubsub.addEventListener('gossipsub:message', evt => {
      jsReceived.push(evt.detail)
    })
    j.services.pubsub.subscribe(TOPIC)
    const sub = await ours.call({ cmd: 'subscribe', topic: TOPIC }, ['subscribed', 'error'])
    assert.equal(sub.event, 'subscribed')
    await j.dial(multiaddr(ours.address))
    await ours.waitFor(e => e.event === 'peer_subscribed' && e.peer_id === j.peerId.toString())
    await until(() => j.services.pubsub.getSubscribers(TOPIC).some(p => p.toString() === ours.peerId),
      'js to see our subscription')
  })
  after(async () => {
    await j?.stop()
    assert.equal(await ours?.stop(), 0)
  })

  const jsGot = (data) => jsReceived.filter(m => hex(m.msg.data) === hex(data))

  it('a message js publishes reaches us, signed by js', async () => {
    const data = text(`from js ${randomBytes(4).toString('hex')}`)
    await j.services.pubsub.publish(TOPIC, data)
    const message = await ours.waitFor(e => e.event === 'message' && e.data === hex(data))
    assert.equal(message.topic, TOPIC)
    assert.equal(message.source, j.peerId.toString())
    assert.equal(message.id, hex(blake3(data)))
  })

  it('a message we publish reaches js, strictly signed, named by the BLAKE3 of its data', async () => {
    const data = text(`from us ${randomBytes(4).toString('hex')}`)
    const published = await ours.call({ cmd: 'publish', topic: TOPIC, data: hex(data) },
      ['published', 'publish_failed'])
    assert.equal(published.event, 'published', JSON.stringify(published))
    assert.equal(published.id, hex(blake3(data)))
    const got = await until(() => jsGot(data)[0], 'js to receive our message')
    assert.equal(got.msg.type, 'signed')
    assert.equal(got.msg.from.toString(), ours.peerId)
    assert.equal(got.msg.topic, TOPIC)
    assert.equal(got.propagationSource.toString(), ours.peerId)
  })

  it('an identical payload we publish twice reaches js once', async () => {
    const data = text(`twice from us ${randomBytes(4).toString('hex')}`)
    const first = await ours.call({ cmd: 'publish', topic: TOPIC, data: hex(data) }, ['published', 'publish_failed'])
    assert.equal(first.event, 'published')
    const second = await ours.call({ cmd: 'publish', topic: TOPIC, data: hex(data) }, ['published', 'publish_failed'])
    assert.equal(second.event, 'publish_failed')
    assert.equal(second.code, 'invalid argument')
    // What we send after it arrives after it: one stream carries both.
    const marker = text(`marker ${randomBytes(4).toString('hex')}`)
    await ours.call({ cmd: 'publish', topic: TOPIC, data: hex(marker) }, ['published'])
    await until(() => jsGot(marker).length > 0, 'js to receive the marker')
    assert.equal(jsGot(data).length, 1)
  })

  it('an identical payload sent to us twice, under two seqnos, is delivered once', async () => {
    const raw = await rawSender(ours)
    try {
      const data = text(`twice to us ${randomBytes(4).toString('hex')}`)
      const before = Number((await ours.stats()).duplicate_messages)
      await raw.send({ messages: [await signedMessage(raw, raw.privateKey, TOPIC, data)] })
      await raw.send({ messages: [await signedMessage(raw, raw.privateKey, TOPIC, data)] })
      const marker = text(`marker ${randomBytes(4).toString('hex')}`)
      await raw.send({ messages: [await signedMessage(raw, raw.privateKey, TOPIC, marker)] })
      await ours.waitFor(e => e.event === 'message' && e.data === hex(marker))
      assert.equal(ours.messages(data).length, 1)
      assert.equal(ours.messages(data)[0].source, raw.peerId.toString())
      assert.equal(Number((await ours.stats()).duplicate_messages), before + 1)
    } finally {
      await raw.stop()
    }
  })

  it('unsigned and wrongly signed messages are dropped, and a forged copy does not shadow the genuine one', async () => {
    const raw = await rawSender(ours)
    try {
      const before = Number((await ours.stats()).invalid_messages)
      const unsignedData = text(`unsigned ${randomBytes(4).toString('hex')}`)
      const forgedData = text(`forged ${randomBytes(4).toString('hex')}`)
      // No author, seqno or signature: what a StrictNoSign router sends.
      await raw.send({ messages: [{ data: unsignedData, topic: TOPIC }] })
      // Names raw as its author but is signed by another key.
      const stranger = await generateKeyPair('Ed25519')
      await raw.send({ messages: [await signedMessage(raw, stranger, TOPIC, forgedData)] })
      // The genuine message with the forged one's data.
      await raw.send({ messages: [await signedMessage(raw, raw.privateKey, TOPIC, forgedData)] })
      await ours.waitFor(e => e.event === 'message' && e.data === hex(forgedData))
      assert.equal(ours.messages(unsignedData).length, 0)
      assert.equal(ours.messages(forgedData).length, 1)
      assert.equal(Number((await ours.stats()).invalid_messages), before + 2)
    } finally {
      await raw.stop()
    }
  })

  it('messages between two js nodes pass through our mesh', async () => {
    const k = await createJsNode({ dht: false })
    try {
      const kReceived = []
      k.services.pubsub.addEventListener('gossipsub:message', evt => kReceived.push(evt.detail))
      k.services.pubsub.subscribe(TOPIC)
      await k.dial(multiaddr(ours.address))
      // Both sides graft at their heartbeats: we hold both js nodes in our
      // mesh, and they hold us in theirs.
      await until(async () => {
        const mesh = (await ours.call({ cmd: 'mesh', topic: TOPIC }, ['mesh'])).peers.split(',')
        return mesh.includes(j.peerId.toString()) && mesh.includes(k.peerId.toString())
      }, 'our mesh to take both js nodes')
      for (const node of [j, k]) {
        await until(() => node.services.pubsub.getMeshPeers(TOPIC).includes(ours.peerId),
          'js to take us into its mesh')
      }
      assert.equal(j.getConnections(k.peerId).length, 0)

      const fromK = text(`k to j ${randomBytes(4).toString('hex')}`)
      await k.services.pubsub.publish(TOPIC, fromK)
      const atJ = await until(() => jsGot(fromK)[0], 'j to receive k\'s message through us')
      assert.equal(atJ.propagationSource.toString(), ours.peerId)
      assert.equal(atJ.msg.from.toString(), k.peerId.toString())

      const fromJ = text(`j to k ${randomBytes(4).toString('hex')}`)
      await j.services.pubsub.publish(TOPIC, fromJ)
      const atK = await until(() => kReceived.find(m => hex(m.msg.data) === hex(fromJ)),
        'k to receive j\'s message through us')
      assert.equal(atK.propagationSource.toString(), ours.peerId)
      assert.equal(atK.msg.from.toString(), j.peerId.toString())
      // We delivered both to ourselves too, once each.
      await ours.waitFor(e => e.event === 'message' && e.data === hex(fromJ))
      assert.equal(ours.messages(fromK).length, 1)
      assert.equal(ours.messages(fromJ).length, 1)
    } finally {
      await k.stop()
    }
  })

  it('a message of 65,537 bytes is refused on publish and dropped on receipt', async () => {
    const big = new Uint8Array(MAX_RPC + 1).fill(0x61)
    big.set(randomBytes(8), 0)
    const refused = await ours.call({ cmd: 'publish', topic: TOPIC, data: hex(big) }, ['published', 'publish_failed'])
    assert.equal(refused.event, 'publish_failed')
    assert.equal(refused.code, 'too large')

    const raw = await rawSender(ours)
    try {
      const before = Number((await ours.stats()).refused_rpcs)
      await raw.send({ messages: [await signedMessage(raw, raw.privateKey, TOPIC, big)] })
      await until(async () => Number((await ours.stats()).refused_rpcs) === before + 1,
        'our peer to refuse the oversize RPC')
      assert.equal(ours.messages(big).length, 0)
    } finally {
      await raw.stop()
    }

    // js's own router sends one too: we refuse that RPC and reset the
    // stream it came on, as js does with RPCs above its own limit. (js opens
    // no new stream to a peer until it connects anew, so this comes last.)
    const fromJs = new Uint8Array(MAX_RPC + 1).fill(0x62)
    fromJs.set(randomBytes(8), 0)
    const refusedBefore = Number((await ours.stats()).refused_rpcs)
    await j.services.pubsub.publish(TOPIC, fromJs)
    await until(async () => Number((await ours.stats()).refused_rpcs) === refusedBefore + 1,
      'our peer to refuse js\'s oversize RPC')
    assert.equal(ours.messages(fromJs).length, 0)
    // Our messages still reach js too.
    const back = text(`still ours ${randomBytes(4).toString('hex')}`)
    await ours.call({ cmd: 'publish', topic: TOPIC, data: hex(back) }, ['published'])
    await until(() => jsGot(back).length > 0, 'js to receive our message after the oversize one')
  })
})
