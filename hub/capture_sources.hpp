#pragma once
// The sources capture supervision reads, over this machine's own interfaces and the control-plane client: shared by
// the service's routing hub and the bench's field test, which wire the same capture.
#include <cstdint>
#include <memory>
#include <utility>

#include "control/client.hpp"
#include "hub/interface_inventory.hpp"
#include "intercept/capture_supervision.hpp"
#include "platform/adapter_list_linux.hpp"
#include "supervision/route_policy_api.hpp"

namespace tervik::hub {

/// An interface named by its index alone: nothing is held open for it.
class IndexHandle final : public intercept::InterfaceHandle {
 public:
  explicit IndexHandle(std::uint32_t i) : index_(i) {}
  [[nodiscard]] std::uint32_t if_index() const override { return index_; }

 private:
  std::uint32_t index_;
};

/// Interfaces are named by their index alone.
class IndexInterfaces final : public intercept::InterfaceSource {
 public:
  std::unique_ptr<intercept::InterfaceHandle> handle_for_interface(std::uint32_t if_index) override {
    return std::make_unique<IndexHandle>(if_index);
  }
};

/// The default route as the adapter list reports it.
class SystemDefaultRoute final : public intercept::DefaultRouteSource {
 public:
  explicit SystemDefaultRoute(std::shared_ptr<platform::AdapterSystem> system) : system_(std::move(system)) {}
  intercept::RouteInterface default_route() override { return default_route_interface(*system_); }

 private:
  std::shared_ptr<platform::AdapterSystem> system_;
};

/// The route-policy API over a client, keeping the client alive as long as the API is used.
struct RoutePolicyApiHolder {
  explicit RoutePolicyApiHolder(std::shared_ptr<control::ControlPlaneClient> c) : client(std::move(c)), api(*client) {}
  std::shared_ptr<control::ControlPlaneClient> client;
  supervision::ControlPlaneRoutePolicyApi api;
};

}  // namespace tervik::hub
