/*
 * Checks the walk script helpers on literal strings, so no display is opened. Script text goes
 * through Parse, and the tests look into the steps it returns or hand them on to ShotName. Expand
 * runs against a small map in place of the process environment, and Locate against a fixed listing
 * of controls and menu items. The tests share no changing state, so their order does not matter.
 * Messages and centres are compared exactly, so a change of wording or rounding fails here.
 */
#include "tools/vesku_walk_script.h"

#include <gtest/gtest.h>

#include <map>

namespace vesku::tools::walk {
namespace {

// One script line and what its single step must hold. Fields the verb does not use are expected at
// their defaults, so the exit row still checks for an empty title and kText.
struct Good {
    const char* line;
    Verb verb;
    const char* title;
    Control::Kind kind;
    const char* text;  // the control's text or class, or the first word
    double seconds;    // 0: none given
};

TEST(WalkScript, EachStepReadsItsWords) {
    // The rows also fix where a trailing number goes: for a verb that waits, such as window or
    // menu, it lands in seconds and not in the text. Quotes decide too: "id:5" in quotes is a
    // text, the bare id:1002 a kId.
    const Good cases[] = {
        {"window Vesku", Verb::kWindow, "Vesku", Control::Kind::kText, "", 0},
        {"window \"Vesku setup\" 90", Verb::kWindow, "Vesku setup", Control::Kind::kText, "", 90},
        {"gone Vesku 2.5", Verb::kGone, "Vesku", Control::Kind::kText, "", 2.5},
        {"click Vesku continue", Verb::kClick, "Vesku", Control::Kind::kText, "continue", 0},
        {"click Vesku \"open My Vesku\"", Verb::kClick, "Vesku", Control::Kind::kText, "open My Vesku", 0},
        {"click Vesku \"id:5\"  # quoted: a text", Verb::kClick, "Vesku", Control::Kind::kText, "id:5", 0},
        {"double Vesku class:Edit#2", Verb::kDouble, "Vesku", Control::Kind::kClass, "Edit", 0},
        {"right Vesku id:1002", Verb::kRight, "Vesku", Control::Kind::kId, "", 0},
        {"hover Vesku class:GroupListCell.state#1", Verb::kHover, "Vesku", Control::Kind::kClass, "GroupListCell.state",
         0},
        {"expect Vesku \"invalid email\" 5", Verb::kExpect, "Vesku", Control::Kind::kText, "invalid email", 5},
        {"type demo@example.test", Verb::kType, "", Control::Kind::kText, "demo@example.test", 0},
        {"type \"a \\\"quoted\\\" \\\\ text\"", Verb::kType, "", Control::Kind::kText, "a \"quoted\" \\ text", 0},
        {"secret VESKU_WALK_PASSWORD", Verb::kSecret, "", Control::Kind::kText, "VESKU_WALK_PASSWORD", 0},
        {"key Return", Verb::kKey, "", Control::Kind::kText, "Return", 0},
        {"tray double", Verb::kTray, "", Control::Kind::kText, "double", 0},
        {"menu \"Exit Vesku\" 10", Verb::kMenu, "", Control::Kind::kText, "Exit Vesku", 10},
        {"log \"Exiting application\"", Verb::kLog, "", Control::Kind::kText, "Exiting application", 0},
        {"file \"${SHARE}/from B.txt\" 120", Verb::kFile, "", Control::Kind::kText, "${SHARE}/from B.txt", 120},
        {"exit 30", Verb::kExit, "", Control::Kind::kText, "", 30},
        {"launch", Verb::kLaunch, "", Control::Kind::kText, "", 0},
        {"geometry Vesku", Verb::kGeometry, "Vesku", Control::Kind::kText, "", 0},
    };
    for (const Good& c : cases) {
        // Puts the script line into a failure's message, so that the failing row can be told from
        // the others.
        SCOPED_TRACE(c.line);
        std::string error;
        const auto script = Parse(c.line, &error);
        // ASSERT and not EXPECT, since the lines below dereference script and take its first step.
        ASSERT_TRUE(script.has_value()) << error;
        ASSERT_EQ(1u, script->steps.size());
        const Step& step = script->steps[0];
        EXPECT_EQ(c.verb, step.verb);
        EXPECT_EQ(c.title, step.title);
        EXPECT_EQ(c.kind, step.control.kind);
        // The text sits in one of two places: type, menu and file keep it in words[0], click and
        // hover in control.text. So 'menu "Exit Vesku" 10' is read from words, 'click Vesku
        // continue' from the control, and 'window Vesku' gives the empty default.
        const std::string text =
            step.control.kind == Control::Kind::kText && !step.words.empty() ? step.words[0] : step.control.text;
        EXPECT_EQ(c.text, text);
        // Parse refuses 0 seconds, so 0 can stand for "none given" without hiding a real value.
        EXPECT_EQ(c.seconds, step.seconds.value_or(0));
    }
}

TEST(WalkScript, ControlsKeyCombinationsAndDragsKeepTheirNumbers) {
    std::string error;
    const auto script = Parse(
        "drag Vesku at:50%,-3 0 10\n"
        "click Vesku class:button#3\n"
        "right Vesku id:-7\n"
        "key ctrl+a BackSpace shift+Tab\n",
        &error);
    ASSERT_TRUE(script.has_value()) << error;
    ASSERT_EQ(4u, script->steps.size());
    const Step& drag = script->steps[0];
    // at:50%,-3 mixes both forms: the percent sign marks x alone, and y keeps its minus sign,
    // which Locate needs to count from the far edge.
    EXPECT_EQ(Control::Kind::kAt, drag.control.kind);
    EXPECT_EQ(50, drag.control.x);
    EXPECT_TRUE(drag.control.xPercent);
    EXPECT_EQ(-3, drag.control.y);
    EXPECT_FALSE(drag.control.yPercent);
    EXPECT_EQ(0, drag.dx);
    EXPECT_EQ(10, drag.dy);
    EXPECT_EQ(3, script->steps[1].control.index);
    EXPECT_EQ(-7, script->steps[2].control.id);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments. A combination stays one word: ctrl+a is not taken apart here.
    EXPECT_EQ((std::vector<std::string>{"ctrl+a", "BackSpace", "shift+Tab"}), script->steps[3].words);
    EXPECT_EQ(4, script->steps[3].line);
}

TEST(WalkScript, BlankLinesAndCommentsAreNoStepsButCountAsLines) {
    std::string error;
    const auto script = Parse("# a walk\n\n   \t\r\nwindow Vesku # the first\r\n# end\ntray right\n", &error);
    ASSERT_TRUE(script.has_value()) << error;
    ASSERT_EQ(2u, script->steps.size());
    EXPECT_EQ(4, script->steps[0].line);
    EXPECT_EQ(6, script->steps[1].line);
}

TEST(WalkScript, AFaultyLineIsNamedWithItsReason) {
    // The number before the colon is the faulty line, so the row that opens with a comment reports
    // 2. Click takes no seconds, so a trailing 5 is a wrong word count; window takes the 5 as
    // seconds and finds the 6 after it one word too many.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"wait Vesku", "1: unknown step 'wait'"},
        {"window", "1: window wants 1 word(s) after it"},
        {"window Vesku 0", "1: '0' is not a number of seconds (more than 0, at most 3600)"},
        {"window Vesku 7200", "1: '7200' is not a number of seconds (more than 0, at most 3600)"},
        {"window Vesku soon", "1: 'soon' is not a number of seconds (more than 0, at most 3600)"},
        {"window Vesku 5 6", "1: too many words"},
        {"click Vesku", "1: click wants 2 word(s) after it"},
        {"click Vesku continue 5", "1: click wants 2 word(s) after it"},
        {"hover Vesku", "1: hover wants 2 word(s) after it"},
        {"hover Vesku continue 5", "1: hover wants 2 word(s) after it"},
        {"# fine\nclick Vesku \"continue", "2: a quoted text is not closed"},
        {"type \"a\"b", "1: a space must follow a quoted text"},
        {"type \"\\n\"", "1: only \\\" and \\\\ are escapes in a quoted text"},
        {"click Vesku id:five", "1: id: wants a number"},
        {"click Vesku class:Edit#0", "1: class:NAME#N wants N from 1"},
        {"click Vesku class:", "1: class: wants a name"},
        {"click Vesku at:10", "1: at: wants X,Y (numbers, negative from the far edge, or percentages)"},
        {"click Vesku at:150%,1", "1: at: wants X,Y (numbers, negative from the far edge, or percentages)"},
        {"click Vesku name:x", "1: 'name:x' is neither a text nor id:, class: or at: (quote a text holding ':')"},
        {"drag Vesku ok down 10", "1: drag wants DX and DY in pixels"},
        {"secret A=B", "1: secret wants the name of an environment variable"},
        {"key", "1: key wants at least one key"},
        {"tray middle", "1: tray wants left, right or double"},
        {"menu \"\"", "1: menu wants a text that is not empty"},
        {"exit now", "1: 'now' is not a number of seconds (more than 0, at most 3600)"},
        {"\"window\" Vesku", "1: unknown step 'window'"},
        {"launch vesku", "1: launch wants 0 word(s) after it"},
        {"geometry Vesku 5", "1: geometry wants 1 word(s) after it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so a message left by an earlier row cannot make this one pass.
        std::string error;
        EXPECT_FALSE(Parse(c.text, &error).has_value());
        EXPECT_EQ(c.error, error);
    }
}

TEST(WalkScript, VariablesAreExpandedAndUnsetOnesAreEmpty) {
    const std::map<std::string, std::string> env = {{"SHARE", "/tmp/A/My Vesku"}, {"N", "2"}};
    // Answers null for a name not in the map, the case Expand must turn into an empty text. The
    // pointers stay valid because env is const and outlives the calls.
    const auto lookup = [&](const std::string& name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ("/tmp/A/My Vesku/from B.txt", Expand("${SHARE}/from B.txt", lookup));
    EXPECT_EQ("x2y", Expand("x${N}y${NONE}", lookup));
    EXPECT_EQ("${open", Expand("${open", lookup));
    // N is set in env, so $N coming back unchanged shows that a name is looked up only inside
    // braces.
    EXPECT_EQ("$N", Expand("$N", lookup));
}

TEST(WalkScript, PicturesAreNamedByNumberVerbAndASafeDetail) {
    std::string error;
    const auto script = Parse(
        "click Vesku \"open My Vesku\"\n"
        "file \"../../etc/passwd\"\n"
        "secret VESKU_WALK_PASSWORD\n"
        "exit\n"
        "click Vesku at:1,2\n"
        "hover Vesku class:GroupListCell.state#2\n",
        &error);
    ASSERT_TRUE(script.has_value()) << error;
    EXPECT_EQ("01_click_open-My-Vesku.png", ShotName(1, script->steps[0]));
    // The leading dots and slashes are dropped and the inner slash becomes '-', so no path
    // separator reaches the file name.
    EXPECT_EQ("02_file_etc-passwd.png", ShotName(2, script->steps[1]));
    // The step holds the variable's name in words, yet the picture's name leaves it out.
    EXPECT_EQ("03_secret.png", ShotName(3, script->steps[2]));
    EXPECT_EQ("04_exit.png", ShotName(4, script->steps[3]));
    EXPECT_EQ("15_click_point.png", ShotName(15, script->steps[4]));
    // The dot becomes '-' and the index 2 is appended, which tells this control from others of its
    // class.
    EXPECT_EQ("16_hover_GroupListCell-state-2.png", ShotName(16, script->steps[5]));
}

// What the display publishes for a window: its controls, then an open menu's items.
constexpr const char* kControls =
    "control 10 20 110 44 1001 JUX_VESKU_Edit \n"
    "control 10 50 110 74 1002 JUX_VESKU_Edit \n"
    "control 10 80 90 108 1003 JUX_VESKU_Button continue\n"
    "control 0 0 0 0 1004 JUX_VESKU_Static hidden away\n"
    "control 120 80 200 100 1005 JUX_VESKU_Static go back\n"
    "item 2 2 98 24 23200 enabled Open Vesku\n"
    "item 2 24 98 46 23208 grayed Exit Vesku\n";

TEST(WalkScript, ControlsAreFoundByTextClassIdOrPoint) {
    const auto control = [](Control::Kind kind, const char* text, int index = 1, long id = 0) {
        Control c;
        c.kind = kind;
        c.text = text;
        c.index = index;
        c.id = id;
        return c;
    };
    using P = std::optional<std::pair<int, int>>;
    // The centre of 10 80 90 108: (10 + 90) / 2 is 50 and (80 + 108) / 2 is 94.
    EXPECT_EQ(P({50, 94}), Locate(kControls, control(Control::Kind::kText, "continue"), 400, 500));
    EXPECT_EQ(P({160, 90}), Locate(kControls, control(Control::Kind::kText, "go back"), 400, 500));
    // Menu items are found by text as controls are; the word enabled before the text is not part
    // of it.
    EXPECT_EQ(P({50, 13}), Locate(kControls, control(Control::Kind::kText, "Open Vesku"), 400, 500));
    // A class matches in part and in either case, so edit finds JUX_VESKU_Edit. Index 2 moves on
    // to the next match, with y at (50 + 74) / 2 = 62, and index 3 finds nothing instead of
    // settling for the last.
    EXPECT_EQ(P({60, 32}), Locate(kControls, control(Control::Kind::kClass, "edit"), 400, 500));
    EXPECT_EQ(P({60, 62}), Locate(kControls, control(Control::Kind::kClass, "Edit", 2), 400, 500));
    EXPECT_EQ(P(), Locate(kControls, control(Control::Kind::kClass, "Edit", 3), 400, 500));
    EXPECT_EQ(P({50, 94}), Locate(kControls, control(Control::Kind::kId, "", 1, 1003), 400, 500));
    EXPECT_EQ(P(), Locate(kControls, control(Control::Kind::kId, "", 1, 23200), 400, 500)) << "items have no id:";
    EXPECT_EQ(P(), Locate(kControls, control(Control::Kind::kText, "hidden away"), 400, 500)) << "an empty rectangle";
    EXPECT_EQ(P(), Locate(kControls, control(Control::Kind::kText, "contin"), 400, 500)) << "whole texts only";
    EXPECT_EQ(P(), Locate("", control(Control::Kind::kText, "continue"), 400, 500));
    Control at;
    at.kind = Control::Kind::kAt;
    at.x = 50;
    at.xPercent = true;
    at.y = -3;
    // 50% of 400 is 200, and 500 - 3 is 497. The listing is empty because a point needs just the
    // window's size.
    EXPECT_EQ(P({200, 497}), Locate("", at, 400, 500));
    at.x = -10;
    at.xPercent = false;
    at.y = 7;
    EXPECT_EQ(P({390, 7}), Locate("", at, 400, 500));
}

}  // namespace
}  // namespace vesku::tools::walk
