#include "front/accounts/account_keys.h"

#include <utility>

namespace {

// The value as the settings table reads it, the file's format left here: what the node is.
KeyValue keyValueOf(const toml::node& node) {
    KeyValue value;
    value.text = node.value<std::string>();
    if (const toml::value<int64_t>* integer = node.as_integer())
        value.integer = integer->get();
    if (const toml::value<bool>* boolean = node.as_boolean())
        value.boolean = boolean->get();
    if (const toml::array* array = node.as_array()) {
        value.array = true;
        std::vector<std::string> texts;
        for (const toml::node& item : *array) {
            const auto text = item.value<std::string>();
            if (!text)
                return value;
            texts.push_back(*text);
        }
        value.texts = std::move(texts);
    }
    return value;
}

// A typo is named with the key it most likely meant, as the command line does for options.
std::string unknownKey(std::string_view key) {
    std::string why = "unknown key \"" + std::string(key) + "\"";
    if (const auto nearest = nearestKey(key))
        why += " (did you mean " + std::string(*nearest) + "?)";
    return why;
}

bool isPasswordSource(SettingId id) {
    return id == SettingId::PasswordFile || id == SettingId::PasswordEnv ||
           id == SettingId::PasswordCommand;
}

// Where the password comes from: one source per table. An account's own replaces the one
// [defaults] gives. Returns why not, or nothing.
std::string checkOneSource(SettingOrigins& origins, SettingOrigin origin) {
    for (const SettingId id :
         {SettingId::PasswordFile, SettingId::PasswordEnv, SettingId::PasswordCommand}) {
        const auto given = origins.find(id);
        if (given == origins.end())
            continue;
        if (given->second == origin)
            return "give only one of password-file, password-env and password-command";
        origins.erase(given);
    }
    return {};
}

// An account's own way of logging in replaces the one [defaults] gives: its own oauth2 the
// default password source, its own password source the default oauth2 provider, as its own
// password source replaces the default one.
void replaceDefaultLogin(const Setting& row, MailboxJob& job, SettingOrigins& origins,
                         SettingOrigin origin) {
    if (origin != SettingOrigin::Account)
        return;
    const auto fromDefaults = [&](SettingId id) {
        const auto given = origins.find(id);
        return given != origins.end() && given->second == SettingOrigin::Defaults;
    };
    if (row.id == SettingId::OAuth2) {
        for (const SettingId id :
             {SettingId::PasswordFile, SettingId::PasswordEnv, SettingId::PasswordCommand})
            if (fromDefaults(id)) {
                origins.erase(id);
                job.passwordSource = PasswordSource::Argument;
                job.passwordFrom.clear();
            }
    } else if (isPasswordSource(row.id) && fromDefaults(SettingId::OAuth2)) {
        origins.erase(SettingId::OAuth2);
        job.oauth2.provider.reset();
    }
}

} // namespace

std::string readAccountKey(MailboxJob& job, SettingOrigins& origins, std::string_view key,
                           const toml::node& value, SettingOrigin origin) {
    // Not a setting: named so that nobody puts one there.
    if (key == "password")
        return "a password is never kept in the accounts file, where backups, editors and "
               "version control would copy it in the clear: name where it is with "
               "password-file, password-env or password-command";
    const Setting* row = settingForKey(key);
    if (row == nullptr)
        return unknownKey(key);
    if (isPasswordSource(row->id))
        if (std::string why = checkOneSource(origins, origin); !why.empty())
            return why;
    std::string why = row->does.fromKey(*row, keyValueOf(value), job);
    if (why.empty()) {
        replaceDefaultLogin(*row, job, origins, origin);
        origins[row->id] = origin;
    }
    return why;
}
