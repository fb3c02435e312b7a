/*
 * Turns the text of a walk script into a list of checked steps and answers what the walker asks
 * about a step while it runs. Parse takes one line at a time: Tokenize cuts it into words,
 * ParseStep matches the first word to a verb and checks the rest against what that verb takes, and
 * the first error ends the parse with its line number. Expand, Locate and ShotName work on
 * finished steps: they fill variables into a path, turn a control into a point inside its window,
 * and name a step's picture. Nothing here talks to the X server or reads the environment; callers
 * pass in the published controls and a lookup function, and no state is kept between calls.
 */
#include "tools/vesku_walk_script.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vesku::tools::walk {
namespace {

struct Token {
    std::string text;
    // Kept because quotes change the meaning: a quoted word is never a verb or a patience, and as
    // a control it is a plain text even when it holds a colon.
    bool quoted = false;
};

struct VerbInfo {
    const char* name;
    Verb verb;
};

// Read both ways: ParseStep looks up a verb by its name, VerbName a name by its verb. A verb
// without a row here cannot be written in a script and shows as "?" in the output and in picture
// names.
constexpr VerbInfo kVerbs[] = {
    {"window", Verb::kWindow},     {"gone", Verb::kGone},   {"expect", Verb::kExpect}, {"click", Verb::kClick},
    {"double", Verb::kDouble},     {"right", Verb::kRight}, {"drag", Verb::kDrag},     {"type", Verb::kType},
    {"secret", Verb::kSecret},     {"key", Verb::kKey},     {"tray", Verb::kTray},     {"menu", Verb::kMenu},
    {"log", Verb::kLog},           {"file", Verb::kFile},   {"exit", Verb::kExit},     {"launch", Verb::kLaunch},
    {"geometry", Verb::kGeometry}, {"hover", Verb::kHover},
};

// The longest a step may wait: a script asking for more has a typing error.
constexpr double kMaxSeconds = 3600;

// Appends the words of one line to `tokens`; a blank line or a comment adds none. After a failure
// `tokens` may already hold the words before the error.
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        // A comment starts only where a word could start. A # inside a word is swallowed by the
        // unquoted branch below, which keeps class:Edit#2 in one piece.
        if (line[i] == '#') break;
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // A backslash as the last character of the line ends up here too, so it is
                    // reported as a bad escape and not as an unclosed text.
                    if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
                        *error = "only \\\" and \\\\ are escapes in a quoted text";
                        return false;
                    }
                    token.text += line[i++];
                    continue;
                }
                token.text += c;
            }
            if (!closed) {
                *error = "a quoted text is not closed";
                return false;
            }
            // Without this, "Save"5 would silently become two words, the second of which could
            // pass for a patience.
            if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
                *error = "a space must follow a quoted text";
                return false;
            }
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) token.text += line[i++];
        }
        // An empty pair of quotes still counts as a word, so the counts in ParseStep hold; verbs
        // that need a non-empty text check for that themselves.
        tokens->push_back(std::move(token));
    }
    return true;
}

bool ParseInt(const std::string& text, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // strtol sets errno when the number overflows a long, and `end` stops short of the end on
    // trailing characters: 12px leaves it at the p and is refused. `value` is written only on
    // success.
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    *value = parsed;
    return true;
}

// Accepts a pixel count or a percentage: 50% gives 50 with `percent` set, -10 gives -10 without
// it. The text is taken by value because the % is cut off before the number is parsed.
bool ParseCoordinate(std::string text, int* value, bool* percent) {
    *percent = !text.empty() && text.back() == '%';
    if (*percent) text.pop_back();
    long parsed = 0;
    // The bound lets the value fit an int and leaves room for the sums Locate does with it.
    if (!ParseInt(text, &parsed) || parsed < -100000 || parsed > 100000) return false;
    if (*percent && (parsed < 0 || parsed > 100)) return false;
    *value = static_cast<int>(parsed);
    return true;
}

bool ParseControl(const Token& token, Control* control, std::string* error) {
    const std::string& t = token.text;
    // An unquoted word without a colon needs no quotes to be a text. One with a colon must carry a
    // known prefix, so a mistyped prefix is an error and not a search for a text that never
    // appears.
    if (token.quoted || t.find(':') == std::string::npos) {
        control->kind = Control::Kind::kText;
        control->text = t;
        return true;
    }
    if (t.rfind("id:", 0) == 0) {
        control->kind = Control::Kind::kId;
        if (!ParseInt(t.substr(3), &control->id)) {
            *error = "id: wants a number";
            return false;
        }
        return true;
    }
    if (t.rfind("class:", 0) == 0) {
        control->kind = Control::Kind::kClass;
        std::string name = t.substr(6);
        const size_t hash = name.find('#');
        if (hash != std::string::npos) {
            long index = 0;
            // N counts from 1, as Locate does. class:Edit#2 gives the name Edit and index 2;
            // without #N the index keeps the value the Control began with.
            if (!ParseInt(name.substr(hash + 1), &index) || index < 1 || index > 10000) {
                *error = "class:NAME#N wants N from 1";
                return false;
            }
            control->index = static_cast<int>(index);
            name.resize(hash);
        }
        if (name.empty()) {
            *error = "class: wants a name";
            return false;
        }
        control->text = name;
        return true;
    }
    if (t.rfind("at:", 0) == 0) {
        control->kind = Control::Kind::kAt;
        const std::string point = t.substr(3);
        const size_t comma = point.find(',');
        // The comma test has to come first, since the substr calls rely on its position.
        // at:-10,50% means 10 pixels in from the right edge, halfway down.
        if (comma == std::string::npos || !ParseCoordinate(point.substr(0, comma), &control->x, &control->xPercent) ||
            !ParseCoordinate(point.substr(comma + 1), &control->y, &control->yPercent)) {
            *error = "at: wants X,Y (numbers, negative from the far edge, or percentages)";
            return false;
        }
        return true;
    }
    *error = "'" + t + "' is neither a text nor id:, class: or at: (quote a text holding ':')";
    return false;
}

// A trailing patience in seconds, when the step has one more word than it needs.
bool TakeSeconds(std::vector<Token>& args, size_t needed, Step* step, std::string* error) {
    // Too few words are no error here; the caller's exactly() reports them. For `window "Main" 5`
    // needed is 1, so the 5 is moved into step->seconds and one word is left.
    if (args.size() <= needed) return true;
    if (args.size() > needed + 1) {
        *error = "too many words";
        return false;
    }
    char* end = nullptr;
    const double seconds = std::strtod(args.back().text.c_str(), &end);
    // Written as !(seconds > 0) so that NaN, which strtod accepts, is refused along with zero and
    // negative numbers; infinity fails the upper limit.
    if (args.back().quoted || args.back().text.empty() || end != args.back().text.c_str() + args.back().text.size() ||
        !(seconds > 0) || seconds > kMaxSeconds) {
        *error = "'" + args.back().text + "' is not a number of seconds (more than 0, at most 3600)";
        return false;
    }
    step->seconds = seconds;
    args.pop_back();
    return true;
}

// `tokens` must not be empty; Parse skips such lines. The vector is the function's own copy, as
// the verb and a patience are taken out of it.
bool ParseStep(std::vector<Token> tokens, Step* step, std::string* error) {
    // A copy, not a reference: the erase below moves the next word into the front slot.
    const Token verbToken = tokens.front();
    tokens.erase(tokens.begin());
    const VerbInfo* info = nullptr;
    for (const VerbInfo& candidate : kVerbs) {
        if (!verbToken.quoted && verbToken.text == candidate.name) info = &candidate;
    }
    if (info == nullptr) {
        *error = "unknown step '" + verbToken.text + "'";
        return false;
    }
    step->verb = info->verb;
    // Captures `tokens` by reference, so it counts what is left at the time of the call.
    // TakeSeconds therefore has to run before it, or a step with a patience would have one word
    // too many.
    const auto exactly = [&](size_t count) {
        if (tokens.size() == count) return true;
        *error = std::string(info->name) + " wants " + std::to_string(count) + " word(s) after it";
        return false;
    };
    switch (step->verb) {
        case Verb::kGeometry:
            if (!exactly(1)) return false;
            step->title = tokens[0].text;
            return true;
        case Verb::kLaunch:
            return exactly(0);
        case Verb::kWindow:
        case Verb::kGone:
            if (!TakeSeconds(tokens, 1, step, error) || !exactly(1)) return false;
            step->title = tokens[0].text;
            return true;
        case Verb::kExpect:
            if (!TakeSeconds(tokens, 2, step, error) || !exactly(2)) return false;
            step->title = tokens[0].text;
            return ParseControl(tokens[1], &step->control, error);
        case Verb::kClick:
        case Verb::kDouble:
        case Verb::kRight:
        case Verb::kHover:
            if (!exactly(2)) return false;
            step->title = tokens[0].text;
            return ParseControl(tokens[1], &step->control, error);
        case Verb::kDrag: {
            if (!exactly(4)) return false;
            step->title = tokens[0].text;
            long dx = 0, dy = 0;
            if (!ParseInt(tokens[2].text, &dx) || !ParseInt(tokens[3].text, &dy) || std::labs(dx) > 10000 ||
                std::labs(dy) > 10000) {
                *error = "drag wants DX and DY in pixels";
                return false;
            }
            step->dx = static_cast<int>(dx);
            step->dy = static_cast<int>(dy);
            return ParseControl(tokens[1], &step->control, error);
        }
        case Verb::kType:
        case Verb::kSecret:
            if (!exactly(1)) return false;
            // An environment variable's name cannot contain '='. Only the name is stored; the
            // walker fetches the value when the step runs, so the value never enters the script or
            // the printed step.
            if (step->verb == Verb::kSecret &&
                (tokens[0].text.empty() || tokens[0].text.find('=') != std::string::npos)) {
                *error = "secret wants the name of an environment variable";
                return false;
            }
            step->words.push_back(tokens[0].text);
            return true;
        case Verb::kKey:
            if (tokens.empty()) {
                *error = "key wants at least one key";
                return false;
            }
            // Key names are not checked here: Walker::Key resolves them against the X server's
            // keyboard when the step runs.
            for (const Token& t : tokens) step->words.push_back(t.text);
            return true;
        case Verb::kTray:
            if (!exactly(1)) return false;
            if (tokens[0].text != "left" && tokens[0].text != "right" && tokens[0].text != "double") {
                *error = "tray wants left, right or double";
                return false;
            }
            step->words.push_back(tokens[0].text);
            return true;
        case Verb::kMenu:
        case Verb::kLog:
        case Verb::kFile:
            if (!TakeSeconds(tokens, 1, step, error) || !exactly(1)) return false;
            if (tokens[0].text.empty()) {
                *error = std::string(info->name) + " wants a text that is not empty";
                return false;
            }
            step->words.push_back(tokens[0].text);
            return true;
        case Verb::kExit:
            return TakeSeconds(tokens, 0, step, error) && exactly(0);
    }
    return false;
}

}  // namespace

// Returns either the whole script or nothing, with `error` as "LINE: reason", to which main
// prepends the script's path. A text without any step gives an empty script, not a failure.
std::optional<Script> Parse(const std::string& text, std::string* error) {
    Script script;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // getline strips only the \n, so a script with CRLF line ends would otherwise keep a \r on
        // each line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<Token> tokens;
        std::string reason;
        if (!Tokenize(line, &tokens, &reason)) {
            *error = std::to_string(number) + ": " + reason;
            return std::nullopt;
        }
        if (tokens.empty()) continue;  // blank, or a comment
        Step step;
        step.line = number;
        if (!ParseStep(std::move(tokens), &step, &reason)) {
            *error = std::to_string(number) + ": " + reason;
            return std::nullopt;
        }
        script.steps.push_back(std::move(step));
    }
    return script;
}

// Replaces each ${NAME} with what `lookup` returns, or with nothing when that is null. A ${
// without a closing brace is copied as it stands, and inserted values are not scanned again.
std::string Expand(const std::string& text, const std::function<const char*(const std::string&)>& lookup) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "${") == 0) {
            const size_t close = text.find('}', i + 2);
            if (close != std::string::npos) {
                const char* value = lookup(text.substr(i + 2, close - i - 2));
                if (value != nullptr) out += value;
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

const char* VerbName(Verb verb) {
    for (const VerbInfo& info : kVerbs) {
        if (info.verb == verb) return info.name;
    }
    return "?";
}

// The step number in front keeps names apart when the rest is equal, and sorts them. Step 3, a
// click on "Save As...", becomes 03_click_Save-As.png.
std::string ShotName(int number, const Step& step) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d_", number);
    std::string name = std::string(prefix) + VerbName(step.verb);
    std::string detail = step.title;
    if (step.verb == Verb::kClick || step.verb == Verb::kDouble || step.verb == Verb::kRight ||
        step.verb == Verb::kHover || step.verb == Verb::kDrag || step.verb == Verb::kExpect) {
        detail = step.control.kind == Control::Kind::kText ? step.control.text
                 : step.control.kind == Control::Kind::kClass
                     ? step.control.text + "-" + std::to_string(step.control.index)
                 : step.control.kind == Control::Kind::kId ? "id-" + std::to_string(step.control.id)
                                                           : std::string("point");
    } else if (step.verb != Verb::kSecret && !step.words.empty()) {
        detail = step.words.front();  // a secret's variable name is harmless, but its step says enough
    }
    std::string slug;
    for (char c : detail) {
        // Everything else, slashes included, folds into a single dash per run, so the detail
        // cannot add a directory to the path. A detail with nothing to keep leaves just number and
        // verb.
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        if (keep) {
            slug += c;
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
        if (slug.size() >= 32) break;
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (!slug.empty()) name += "_" + slug;
    return name + ".png";
}

// The point is relative to the window's top left corner; Walker::Point and FindMenuItem add the
// window's place on the root. nullopt means not found at present, which makes the walker poll
// again.
std::optional<std::pair<int, int>> Locate(const std::string& controls, const Control& control, int width, int height) {
    if (control.kind == Control::Kind::kAt) {
        const auto resolve = [](int value, bool percent, int extent) {
            // In a window 400 wide, 50% gives 200 and -10 gives 390.
            if (percent) return extent * value / 100;
            return value < 0 ? extent + value : value;
        };
        return std::make_pair(resolve(control.x, control.xPercent, width),
                              resolve(control.y, control.yPercent, height));
    }
    std::istringstream lines(controls);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        // "<kind> <left> <top> <right> <bottom> <id> <class> <text>"
        std::istringstream fields(line);
        std::string kind, className;
        long left = 0, top = 0, right = 0, bottom = 0, id = 0;
        if (!(fields >> kind >> left >> top >> right >> bottom >> id >> className)) continue;
        std::string text;
        // Drops just the one separating space, so that a text's own leading spaces survive for the
        // comparison; a line that ends after the class leaves the text empty.
        if (fields.peek() == ' ') fields.get();
        std::getline(fields, text);
        bool match = false;
        switch (control.kind) {
            case Control::Kind::kText:
                // Lines of any kind can match by text, which is how FindMenuItem finds menu items;
                // id and class look only at lines of kind "control".
                match = text == control.text;
                break;
            case Control::Kind::kId:
                match = kind == "control" && id == control.id;
                break;
            case Control::Kind::kClass: {
                std::string lower = className, wanted = control.text;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The class matches by part of its name, regardless of case. ++seen must stay
                // behind the other tests so that only matching controls are counted: with Edit,
                // Button, Edit, class:edit#2 picks the third line.
                match = kind == "control" && lower.find(wanted) != std::string::npos && ++seen == control.index;
                break;
            }
            case Control::Kind::kAt:
                break;
        }
        // A control with an empty rectangle has no point to click. By text or id the search goes
        // on to a later match; by class the control has already used up its number, so the result
        // is nullopt.
        if (match && right > left && bottom > top) {
            return std::make_pair(static_cast<int>((left + right) / 2), static_cast<int>((top + bottom) / 2));
        }
    }
    return std::nullopt;
}

}  // namespace vesku::tools::walk
