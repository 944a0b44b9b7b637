# Interop tests: js-libp2p v3 peers (this folder's package.json, installed
# by scripts/setup) against build/bin/tavoku-peer, both directions. Each
# suite of dm_interop.test.mjs is its own CTest entry; AutoNAT's suites are
# one more.
find_program(TAVOKU_NODE node)
if(TAVOKU_BUILD_TESTS AND TAVOKU_NODE AND TARGET tavoku-peer)
  set(suites
    "p2p_interop_js_dials_us=js dials us"
    "p2p_interop_we_dial_js=we dial js"
    "p2p_interop_ours_to_ours=two of our peers")
  foreach(entry IN LISTS suites)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 pattern)
    add_test(NAME ${name}
      COMMAND ${TAVOKU_NODE} --test "--test-name-pattern=^${pattern}"
              ${CMAKE_SOURCE_DIR}/interop/dm_interop.test.mjs
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/interop)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "TAVOKU_PEER=$<TARGET_FILE:tavoku-peer>"
      TIMEOUT 300)
  endforeach()

  # AutoNAT needs addresses both sides take for global ones: the suite runs
  # in a network namespace of its own (skipped where none can be made).
  add_test(NAME p2p_interop_autonat
    COMMAND ${CMAKE_SOURCE_DIR}/interop/in_private_net.sh ${TAVOKU_NODE} --test
            ${CMAKE_SOURCE_DIR}/interop/autonat_interop.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/interop)
  set_tests_properties(p2p_interop_autonat PROPERTIES
    ENVIRONMENT "TAVOKU_PEER=$<TARGET_FILE:tavoku-peer>"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()

# Hole punching against @libp2p/dcutr, in a network namespace of its own
# (in_netns.sh; skipped where namespaces cannot be made) whose loopback
# carries two public-looking addresses, as js-libp2p dials no private ones.
if(TAVOKU_BUILD_TESTS AND TAVOKU_NODE AND TARGET tavoku-dcutr-peer)
  add_test(NAME p2p_interop_dcutr
    COMMAND sh ${CMAKE_SOURCE_DIR}/interop/in_netns.sh 11.0.0.1 11.0.0.2 --
            ${TAVOKU_NODE} --test ${CMAKE_SOURCE_DIR}/interop/dcutr_interop.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/interop)
  set_tests_properties(p2p_interop_dcutr PROPERTIES
    ENVIRONMENT "TAVOKU_DCUTR_PEER=$<TARGET_FILE:tavoku-dcutr-peer>"
    SKIP_RETURN_CODE 77
    TIMEOUT 120)
endif()

# Circuit relay v2: our tavoku-relay serving js peers, and our client behind
# a js relay (relay_interop.test.mjs), one CTest entry per suite.
if(TAVOKU_BUILD_TESTS AND TAVOKU_NODE AND TARGET tavoku-peer AND TARGET tavoku-relay)
  set(relay_suites
    "p2p_interop_our_relay_serves_js=our relay serves js peers"
    "p2p_interop_our_client_behind_js_relay=our client behind a js relay")
  foreach(entry IN LISTS relay_suites)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 pattern)
    add_test(NAME ${name}
      COMMAND ${TAVOKU_NODE} --test "--test-name-pattern=^${pattern}"
              ${CMAKE_SOURCE_DIR}/interop/relay_interop.test.mjs
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/interop)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "TAVOKU_PEER=$<TARGET_FILE:tavoku-peer>;TAVOKU_RELAY=$<TARGET_FILE:tavoku-relay>"
      TIMEOUT 300)
  endforeach()
endif()

# Kademlia and gossipsub against @libp2p/kad-dht and @libp2p/gossipsub, with
# our tavoku-pubsub-dht-peer; one CTest entry per suite.
if(TAVOKU_BUILD_TESTS AND TAVOKU_NODE AND TARGET tavoku-pubsub-dht-peer)
  set(kad_gossip_suites
    "p2p_interop_kad=kademlia"
    "p2p_interop_gossipsub=gossipsub")
  foreach(entry IN LISTS kad_gossip_suites)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 pattern)
    add_test(NAME ${name}
      COMMAND ${TAVOKU_NODE} --test "--test-name-pattern=^${pattern}"
              ${CMAKE_SOURCE_DIR}/interop/kad_gossip_interop.test.mjs
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/interop)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "TAVOKU_PUBSUB_DHT_PEER=$<TARGET_FILE:tavoku-pubsub-dht-peer>"
      TIMEOUT 300)
  endforeach()
endif()

# Local discovery against @libp2p/mdns on a pair of network namespaces the
# suite makes itself (root only; skipped elsewhere).
if(TAVOKU_BUILD_TESTS AND TAVOKU_NODE AND TARGET tavoku-peer)
  add_test(NAME p2p_interop_mdns
    COMMAND ${TAVOKU_NODE} --test ${CMAKE_SOURCE_DIR}/interop/mdns_interop.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/interop)
  set_tests_properties(p2p_interop_mdns PROPERTIES
    ENVIRONMENT "TAVOKU_PEER=$<TARGET_FILE:tavoku-peer>"
    TIMEOUT 120)
endif()
