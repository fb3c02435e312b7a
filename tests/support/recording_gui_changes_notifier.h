// A recording IFSGUIChangesNotifier: keeps every notification and answers the account-password
// questions from a fixed answer (none unless set), recording the reasons asked. Header-only, so only
// tests of the engine core pull it in. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/gui_changes_notifier.h"

namespace vesku::test {

class RecordingGUIChangesNotifier : public IFSGUIChangesNotifier {
public:
    void OnFilesChanged(const std::vector<FileChangeNotice>& notices) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files.push_back(notices);
    }
    void OnShareSizesChanged(const std::vector<ShareSizeUpdate>& sizes) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sizes.push_back(sizes);
    }
    bool GetAccountPassword(int32_t reason, TJUXSecureStringA& password) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reasons.push_back(reason);
        if (!m_script.empty()) {
            std::optional<std::string> answer = std::move(m_script.front());
            m_script.pop_front();
            if (!answer) return false;
            password = TJUXSecureStringA(answer->c_str(), static_cast<int64_t>(answer->size()));
            return true;
        }
        if (!m_password) return false;
        password = TJUXSecureStringA(m_password->c_str(), static_cast<int64_t>(m_password->size()));
        return true;
    }

    // Answers given, one per question, before the fixed one (nullopt: a refusal).
    void ScriptPasswords(std::deque<std::optional<std::string>> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(answers);
    }
    void SetPassword(std::optional<std::string> password) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_password = std::move(password);
    }
    std::vector<std::vector<FileChangeNotice>> Files() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_files;
    }
    std::vector<std::vector<ShareSizeUpdate>> Sizes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sizes;
    }
    std::vector<int32_t> Reasons() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reasons;
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_password;
    std::deque<std::optional<std::string>> m_script;
    std::vector<std::vector<FileChangeNotice>> m_files;
    std::vector<std::vector<ShareSizeUpdate>> m_sizes;
    std::vector<int32_t> m_reasons;
};

}  // namespace vesku::test
