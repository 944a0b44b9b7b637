// The gateway client over miniupnpc. Thin on purpose: the behaviour holds
// every decision; this only turns its calls into miniupnpc's.

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <array>
#include <cstring>

#include "tavoku/p2p/protocols/upnp.hpp"

namespace tavoku::p2p::upnp {
namespace {

// UPnP error 725, OnlyPermanentLeasesSupported: such gateways take lease 0.
constexpr int kOnlyPermanentLeases = 725;

// Builds the error from the name of the failed call and miniupnpc's text for the code. A code
// without a text is printed as its number: 9999 from AddPortMapping would read "AddPortMapping:
// error 9999".
std::unexpected<Error> upnp_failure(const char* what, int code) {
  const char* text = strupnperror(code);
  return fail(Errc::Io, std::string(what) + ": " + (text ? text : "error " + std::to_string(code)));
}

// Holds at most one gateway at a time. discover() fills urls_ and data_, and the other calls
// address that gateway; until it has found one they fail with InvalidArgument and send nothing.
class MiniupnpcClient final : public IgdClient {
 public:
  MiniupnpcClient() = default;
  ~MiniupnpcClient() override { forget(); }
  // urls_ owns strings that miniupnpc allocated, so a copy would free them a second time in its
  // destructor.
  MiniupnpcClient(const MiniupnpcClient&) = delete;
  MiniupnpcClient& operator=(const MiniupnpcClient&) = delete;

  // Blocks the calling thread while devices answer. An earlier gateway is dropped first, so after
  // a failed search the other calls report that none was found instead of talking to the old one.
  Result<Gateway> discover(std::chrono::milliseconds wait) override {
    forget();
    int error = 0;
    // IPv4, any source port, TTL 2 (the router is next door).
    UPNPDev* devices = upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) return fail(Errc::Unsupported, "no UPnP device answered");
    std::array<char, 64> lan_address{};
#if MINIUPNPC_API_VERSION >= 18
    // From this API version the result 2 means connected, while in the branch below it means not
    // connected; the two readings must stay apart. The WAN address is only received here, and the
    // reported one comes from external_ip().
    std::array<char, 64> wan_address{};
    const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan_address.data(),
                                       static_cast<int>(lan_address.size()), wan_address.data(),
                                       static_cast<int>(wan_address.size()));
    // 1 connected, 2 connected with a reserved address, 3 not connected,
    // 4 not a gateway.
    const bool usable = found >= 1 && found <= 3;
    const bool connected = found == 1 || found == 2;
#else
    const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan_address.data(),
                                       static_cast<int>(lan_address.size()));
    // 1 connected, 2 not connected, 3 not a gateway.
    const bool usable = found == 1 || found == 2;
    const bool connected = found == 1;
#endif
    // The list is needed no longer once urls_ and data_ are filled, and freeing it before the
    // checks covers both ways out.
    freeUPNPDevlist(devices);
    // A device that is no gateway can fill urls_ too. The flag must be set before the forget()
    // below, which would otherwise zero the pointers without freeing their strings.
    if (found != 0) have_urls_ = true;
    if (!usable) {
      forget();
      return fail(Errc::Unsupported, "no UPnP gateway among the devices that answered");
    }
    Gateway gateway;
    gateway.local_ip = lan_address.data();
    gateway.connected = connected;
    // A gateway that will not tell its external address is still returned, with that field left at
    // its default. The call works here only because have_urls_ is already set.
    if (auto ip = external_ip()) gateway.external_ip = std::move(*ip);
    return gateway;
  }

  Result<std::string> external_ip() override {
    if (!have_urls_) return fail(Errc::InvalidArgument, "no gateway found yet");
    std::array<char, 40> ip{};
    const int code =
        UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip.data());
    if (code != UPNPCOMMAND_SUCCESS) return upnp_failure("GetExternalIPAddress", code);
    ip.back() = '\0';
    return std::string(ip.data());
  }

  // The port is the same on both sides: 4001 outside leads to internal_ip:4001. The null remote
  // host lets any sender use the mapping.
  Result<void> add_tcp_mapping(std::uint16_t port, const std::string& internal_ip,
                               std::chrono::seconds lease,
                               const std::string& description) override {
    if (!have_urls_) return fail(Errc::InvalidArgument, "no gateway found yet");
    const std::string port_text = std::to_string(port);
    const std::string lease_text = std::to_string(lease.count());
    int code = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port_text.c_str(),
                                   port_text.c_str(), internal_ip.c_str(), description.c_str(),
                                   "TCP", nullptr, lease_text.c_str());
    // One retry with lease 0, which does not expire by itself, so the mapping stays until it is
    // deleted. code is overwritten, and the check below judges the retry.
    if (code == kOnlyPermanentLeases) {
      code = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port_text.c_str(),
                                 port_text.c_str(), internal_ip.c_str(), description.c_str(), "TCP",
                                 nullptr, "0");
    }
    if (code != UPNPCOMMAND_SUCCESS) return upnp_failure("AddPortMapping", code);
    return {};
  }

  Result<void> delete_tcp_mapping(std::uint16_t port) override {
    if (!have_urls_) return fail(Errc::InvalidArgument, "no gateway found yet");
    const std::string port_text = std::to_string(port);
    const int code = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype,
                                            port_text.c_str(), "TCP", nullptr);
    if (code != UPNPCOMMAND_SUCCESS) return upnp_failure("DeletePortMapping", code);
    return {};
  }

 private:
  // Can be called repeatedly: the flag guards the free, and zeroing leaves no pointer to freed
  // strings behind.
  void forget() {
    if (have_urls_) FreeUPNPUrls(&urls_);
    have_urls_ = false;
    std::memset(&urls_, 0, sizeof urls_);
    std::memset(&data_, 0, sizeof data_);
  }

  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
};

}  // namespace

std::unique_ptr<IgdClient> make_miniupnpc_client() {
  return std::make_unique<MiniupnpcClient>();
}

}  // namespace tavoku::p2p::upnp
