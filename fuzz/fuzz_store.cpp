// Reads arbitrary bytes as a data store payload, in place as the runtime does, and holds the
// verdict and the error's text to the oracle's (tests/cpp/store_oracle.hpp). The first byte picks
// how many field records the module has (0 to 3); the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/debug.hpp"
#include "store_oracle.hpp"
#include "talk/store.hpp"

namespace {

const std::vector<plovan::talk::Field>& field_list() {
  static const auto& fields = *new std::vector<plovan::talk::Field>{
      {{{"urn:plovan.dev/field/d/m/a"}}, "a", "V", {plovan::talk::TransportType::Number{plovan::talk::Dtype::Float}}},
      {{{"urn:plovan.dev/field/d/m/b"}}, "b", "", {plovan::talk::TransportType::Tensor{plovan::talk::Dtype::Int16, {3}}}},
      {{{"urn:plovan.dev/field/d/m/c"}}, "c", "", {plovan::talk::TransportType::Bytes{}}},
  };
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovan::talk;
  if (size == 0) return 0;
  std::span<const Field> fields = std::span(field_list()).first(data[0] % 4);
  auto store = AnnotatedDataStore::deserialize(std::span(data + 1, size - 1), fields);
  StoreLayout layout;
  if (layout.read(std::span(data + 1, size - 1), fields.size()) != store.ok()) std::abort();
  if (store.ok() && layout.columns.size() != fields.size()) std::abort();
  if (!store.ok()) {
    if (plovan::debug::to_string(store.error()) != plovan::debug::to_string(layout.error())) std::abort();
    return 0;
  }
  if (store->columns.size() != fields.size() || store->field_indices.size() != fields.size()) std::abort();
  for (const Column& c : store->columns) {
    if (const auto* t = std::get_if<Column::Tensor>(&c.value)) {
      const Tensor& tensor = t->tensor;
      std::size_t dims = tensor.dims().size();
      if (dims == 0 || dims > plovan::kMaxTensorDims || tensor.n_elems() * tensor.per_sample() != tensor.data().size()) {
        std::abort();
      }
    }
  }
  (void)plovan::debug::to_string(*store);
  return 0;
}
