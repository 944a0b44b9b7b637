// A js-libp2p node with @libp2p/mdns for the local-discovery interop test:
// listens on the address given as its argument, announces itself and asks
// for peers every second, dials every peer its mDNS finds and prints JSON
// lines (peer_id, listening, discovered, connected) until standard input
// closes. "discovered" comes from the mDNS service itself, not from the
// node's peer:discovery, which a mere incoming connection also raises.
import './polyfill.mjs'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n')

const dialled = new Set()
let node
// The mDNS service as the node makes it, with its own finds printed.
function watchedMdns (components) {
  const service = mdns({ interval: 1000 })(components)
  service.addEventListener('peer', (event) => {
    const { id, multiaddrs } = event.detail
    print({ event: 'discovered', peer_id: id.toString(), addresses: multiaddrs.map(String) })
    // Finds made while the node is still starting are made again a
    // second later.
    if (node == null || dialled.has(id.toString())) return
    dialled.add(id.toString())
    node.dial(multiaddrs).catch((err) => print({ event: 'dial_error', error: String(err) }))
  })
  return service
}

node = await createLibp2p({
  addresses: { listen: [process.argv[2]] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [watchedMdns],
  services: { identify: identify() }
})
print({ event: 'peer_id', peer_id: node.peerId.toString() })
for (const address of node.getMultiaddrs()) print({ event: 'listening', address: address.toString() })
node.addEventListener('peer:connect', (event) => {
  print({ event: 'connected', peer_id: event.detail.toString() })
})

process.stdin.resume()
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
