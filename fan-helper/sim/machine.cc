/*
 * Keeps the simulated machine's keys in a map, with a separate list that records the order in
 * which names first appeared. It looks keys up while honouring missing-key faults and builds the
 * machine that `init` starts from. It also converts driver commands to and from the words used in
 * the log and the file.
 */
#include "sim/machine.h"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::smc::sim {

void Machine::set_key(const std::string& name, SimKey key) {
  // Only a new name is appended, so replacing an existing key keeps its place in the file and
  // never lists the name twice.
  if (!keys.contains(name)) key_order.push_back(name);
  keys[name] = std::move(key);
}

SimKey* Machine::find(const std::string& name) {
  // A missing-key fault hides the key even when it is present; a fault on "*" hides every key.
  bool missing = std::any_of(faults.begin(), faults.end(), [&](const Fault& fault) {
    return fault.kind == Fault::Kind::kMissing && (fault.key == name || fault.key == "*");
  });
  if (missing) return nullptr;
  auto it = keys.find(name);
  return it == keys.end() ? nullptr : &it->second;
}

Machine default_machine(int fans, const std::string& speed_type) {
  // A "flt " speed takes 4 bytes; any other speed type, such as "fpe2", takes 2.
  const std::uint32_t speed_size = speed_type == "flt " ? 4 : 2;
  Machine machine;
  machine.set_key("FNum", {"ui8 ", 1, static_cast<double>(fans), std::nullopt});
  for (int n = 0; n < fans; ++n) {
    // Laptop-like fans: each a little faster than the one before, idling
    // near their minimum under automatic control.
    double min = 1200 + 100 * n;
    // Each fan is offset from the previous one: fan 1, for example, gets min 1300, max 6200 and an
    // idle speed of 1900.
    double max = 6000 + 200 * n;
    double idle = min + 600;
    auto speed = [&](double value) { return SimKey{speed_type, speed_size, value, std::nullopt}; };
    machine.set_key(fmt::format("F{}Ac", n), speed(idle));
    machine.set_key(fmt::format("F{}Mn", n), speed(min));
    machine.set_key(fmt::format("F{}Mx", n), speed(max));
    machine.set_key(fmt::format("F{}Tg", n), speed(idle));
    // Mode 0 starts every fan under automatic control.
    machine.set_key(fmt::format("F{}Md", n), {"ui8 ", 1, 0, std::nullopt});
  }
  return machine;
}

const char* command_word(Command command) {
  switch (command) {
    case Command::kKeyInfo:
      return "key-info";
    case Command::kRead:
      return "read";
    case Command::kWrite:
      return "write";
  }
  // Reached only for a value outside the three enumerators, such as one cast from another byte.
  return "?";
}

std::optional<Command> command_from_word(const std::string& word) {
  for (Command command : {Command::kKeyInfo, Command::kRead, Command::kWrite}) {
    // The reverse lookup compares the word against command_word itself, so the two directions
    // cannot drift apart.
    if (word == command_word(command)) return command;
  }
  return std::nullopt;
}

}  // namespace vesk::smc::sim
