// Address lookups (LookupHost), their answers shared while a SharedAnswers
// lives, a lookup in flight joined by every thread that asks the same, and
// the names asked ahead by an AskingAhead.
#include <optional>

#include "platform/resolver.h"
#include "platform/resolver_channel.h"

namespace platform {

namespace {

using dns::Outcome;
using dns::SharedChannel;
using dns::Source;

dns::Answers& answers() { return dns::TheResolver().answers; }
SharedChannel& systemChannel() { return dns::TheResolver().system; }

// The key of `name`'s answer, or nothing when answers are not shared or the
// relative spelling may be asked differently (a search list applies).
std::optional<std::string> sharedKey(const std::string& name) {
  {
    std::lock_guard lock(answers().mutex);
    if (!answers().shared) return std::nullopt;
  }
  std::string absolute = name;
  if (absolute.empty() || absolute.back() != '.') {
    SharedChannel& system = systemChannel();
    std::lock_guard lock(system.mutex);
    if (!dns::ReadyChannel(system) || !system.noSearchList) return std::nullopt;
    absolute += '.';
  }
  return NameServerSetting() + '\n' + absolute;
}

std::optional<LookupResult> recall(const std::string& key, const std::string& name) {
  dns::Answers& all = answers();
  std::lock_guard lock(all.mutex);
  if (!all.shared) return std::nullopt;
  auto found = all.shared->find(key);
  if (found == all.shared->end()) return std::nullopt;
  if (!found->second.result && found->second.asked != name) return std::nullopt;
  return found->second.result;
}

void keep(const std::string& key, const std::string& name, const LookupResult& result) {
  if (!result && !result.error().definite) return;  // asked again: the server may answer next time
  dns::Answers& all = answers();
  std::lock_guard lock(all.mutex);
  if (all.shared) (*all.shared)[key] = dns::Remembered{result, name};
}

LookupResult addresses(const std::string& name, Source source) {
  return dns::Lookup(
      name, [&](ares_channel c, Outcome* out) { dns::AskAddresses(c, name, dns::OnAddresses, out); }, source);
}

LookupResult lookupHost(const std::string& name) {
  // c-ares matches only the relative form against the hosts file, while the
  // system (and the probe's own connection) finds "name" there either way.
  if (NameServerSetting().empty() && name.size() > 1 && name.back() == '.') {
    auto listed = addresses(name.substr(0, name.size() - 1), Source::HostsFile);
    if (listed) return listed;
  }
  return addresses(name, Source::System);
}

}  // namespace

// A lookup whose answer is shared, in flight on the system's channel: a
// second question for the same answer waits for it instead of asking again.
// Its answer goes among the shared ones when it comes.
struct dns::Asked {
  Outcome out;
  std::string key;
  std::string name;
  std::shared_ptr<size_t> ended;  // counts the lookups of an AskingAhead that ended
};

namespace {

void onAsked(void* arg, int status, int timeouts, ares_addrinfo* info) {
  auto* asked = static_cast<dns::Asked*>(arg);
  dns::OnAddresses(&asked->out, status, timeouts, info);
  keep(asked->key, asked->name, dns::Named(asked->name, asked->out.value));
  if (asked->ended) ++*asked->ended;
  SharedChannel& s = systemChannel();
  --s.inFlight;
  const std::string key = asked->key;
  s.asking.erase(key);  // last: it may hold the last reference to `asked`
}

// Whether the lookup of `name` goes straight to the system's channel, where
// a shared lookup runs: without a name server of its own, an absolute name
// is looked for in the hosts file first.
bool straightToSystem(const std::string& name) {
  return !name.empty() && (name.back() != '.' || !NameServerSetting().empty());
}

// The lookup in flight for `key`, or a new one of `name`. With the lock held.
std::shared_ptr<dns::Asked> askShared(SharedChannel& s, ares_channel channel, const std::string& key,
                                      const std::string& name, std::shared_ptr<size_t> ended = nullptr) {
  if (auto found = s.asking.find(key); found != s.asking.end()) return found->second;
  auto asked = std::make_shared<dns::Asked>(dns::Asked{Outcome{}, key, name, std::move(ended)});
  asked->out.ended = &s.ended;
  s.asking[key] = asked;
  ++s.inFlight;
  dns::AskAddresses(channel, name, onAsked, asked.get());
  dns::WakeDriver(s, channel);
  return asked;
}

// The addresses of `name`, whose answer is shared under `key`: asked, or
// the answer of the same question in flight. Its error names `name`.
LookupResult sharedLookup(const std::string& key, const std::string& name) {
  SharedChannel& s = systemChannel();
  std::unique_lock lock(s.mutex);
  // Answers are kept under this lock: one may have come since the first look.
  if (auto known = recall(key, name)) return *known;
  auto channel = dns::ReadyChannel(s);
  if (!channel) return dns::Indefinite(channel.error());
  std::shared_ptr<dns::Asked> asked = askShared(s, *channel, key, name);
  dns::Await(s, lock, [&] { return asked->out.done; });
  if (!asked->out.done) return dns::Indefinite("lookup " + name + ": no answer");
  return dns::Named(name, asked->out.value);
}

}  // namespace

LookupResult LookupHost(const std::string& name) {
  auto key = sharedKey(name);
  if (!key) return lookupHost(name);
  if (auto known = recall(*key, name)) return *known;
  if (straightToSystem(name)) return sharedLookup(*key, name);
  LookupResult result = lookupHost(name);
  keep(*key, name, result);
  return result;
}

SharedAnswers::SharedAnswers() {
  dns::Answers& all = answers();
  std::lock_guard lock(all.mutex);
  if (all.shared) return;  // an enclosing one shares already
  all.shared.emplace();
  owner_ = true;
}

SharedAnswers::~SharedAnswers() {
  if (!owner_) return;
  dns::Answers& all = answers();
  std::lock_guard lock(all.mutex);
  all.shared.reset();
}

AskingAhead::AskingAhead(std::vector<std::string> names) : names_(std::move(names)) {
  // The first few are in flight before the caller's threads ask for them.
  askMore();
  if (started_ > 0 || next_ < names_.size()) thread_ = std::thread([this] { run(); });
}

AskingAhead::~AskingAhead() {
  SharedChannel& s = systemChannel();
  {
    std::lock_guard lock(s.mutex);
    stopping_ = true;
    dns::Poke(s);  // a driving run() sees it
  }
  s.progressed.notify_all();
  // Lookups still in flight stay among the asked ones: a LookupHost of
  // their name waits for them, whoever drives the channel then.
  if (thread_.joinable()) thread_.join();
}

bool AskingAhead::askOne(const std::string& name) {
  if (!straightToSystem(name)) return true;  // LookupHost asks the hosts file first
  auto key = sharedKey(name);
  if (!key) return false;  // answers are not shared: asking ahead is of no use
  SharedChannel& s = systemChannel();
  std::lock_guard lock(s.mutex);
  if (s.asking.contains(*key) || recall(*key, name)) return true;
  auto channel = dns::ReadyChannel(s);
  if (!channel) return false;
  askShared(s, *channel, *key, name, ended_);
  ++started_;
  return true;
}

void AskingAhead::askMore() {
  SharedChannel& s = systemChannel();
  while (next_ < names_.size()) {
    {
      std::lock_guard lock(s.mutex);
      if (stopping_ || started_ - *ended_ >= kAskedAtOnce) return;
    }
    if (!askOne(names_[next_++])) next_ = names_.size();
  }
}

void AskingAhead::run() {
  SharedChannel& s = systemChannel();
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      size_t before = *ended_;
      if (before == started_ && (next_ >= names_.size() || stopping_)) return;
      dns::Await(s, lock, [&] { return *ended_ != before || stopping_; });
      if (stopping_) return;
    }
    askMore();
  }
}

}  // namespace platform
