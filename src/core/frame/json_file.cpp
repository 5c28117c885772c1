#include "core/frame/json_file.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillory::json_file {

namespace {

// Builds the value from the parser's events with its own stack (nlohmann's parser does not
// recurse either). Members go straight to the end of their object, a per-object index
// finds repeated names, so no insertion searches the object.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(const KeepMember& keep) : keep_(keep) {}

  Json result() && { return std::move(root_); }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipped_ > 0) return true;
    // Only members of the top-level object are filtered.
    if (open_.size() == 1 && keep_ && !keep_(name)) {
      skip_next_ = true;
      return true;
    }
    open_.back().key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::runtime_error(e.what());
  }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only: name → position
    std::string key;                                     // objects only: the pending member
  };

  // Places `v` in the innermost open container (or as the root); nullptr when it is skipped.
  Json* place(Json v) {
    if (skipped_ > 0) return nullptr;
    if (skip_next_) {
      skip_next_ = false;
      return nullptr;
    }
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& array = parent.value->get_ref<Json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    auto& object = parent.value->get_ref<Json::object_t&>();
    const auto [at, added] = parent.index.try_emplace(parent.key, object.size());
    if (!added) {
      Json& member = object.Container::operator[](at->second).second;
      member = std::move(v);
      return &member;
    }
    object.Container::emplace_back(std::move(parent.key), std::move(v));
    return &object.back().second;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (++depth_ > MAX_DEPTH) {
      throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    // The container's place is final until it closes: nothing else joins its parent meanwhile.
    Json* placed = place(std::move(container));
    if (placed) {
      open_.push_back({placed, {}, {}});
    } else {
      ++skipped_;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  const KeepMember& keep_;
  Json root_;
  std::vector<Open> open_;
  int depth_ = 0;
  int skipped_ = 0;  // containers open inside a skipped member
  bool skip_next_ = false;
};

}  // namespace

Json parse(std::string_view text, const KeepMember& keep) {
  Builder builder(keep);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).result();
}

int depth(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    const auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const Json& child : *v) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace quillory::json_file
