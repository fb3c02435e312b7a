#include "platform/programs/proxy_eval/script_functions.h"

namespace vesku::proxy_eval {

// Ranges accept their bounds either way round: a start after the end wraps (Friday to Monday,
// November to February, 22:00 to 06:00). A trailing "GMT" reads the fields in UTC instead of local
// time. Arguments that fit no form make the range false rather than throw, so a careless script
// still gets an answer.
const char kScriptFunctions[] = R"JS(
var __veskuDays = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
var __veskuMonths = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];

function __veskuIsDotted(text) {
    var parts = String(text).split(".");
    if (parts.length !== 4) return false;
    for (var i = 0; i < 4; i++) {
        if (!/^[0-9]{1,3}$/.test(parts[i]) || Number(parts[i]) > 255) return false;
    }
    return true;
}

function isPlainHostName(host) {
    return String(host).indexOf(".") < 0;
}

function dnsDomainIs(host, domain) {
    host = String(host);
    domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host);
    hostdom = String(hostdom);
    if (host === hostdom) return true;
    return host.indexOf(".") < 0 && hostdom.substring(0, host.length + 1) === host + ".";
}

function dnsResolve(host) {
    var address = __veskuAsk("dnsResolve", String(host));
    return address === "" ? null : address;
}

function isResolvable(host) {
    return __veskuAsk("isResolvable", String(host)) === "1";
}

function myIpAddress() {
    var address = __veskuAsk("myIpAddress");
    return address === "" ? "127.0.0.1" : address;
}

function isInNet(host, pattern, mask) {
    var address = __veskuIsDotted(host) ? String(host) : dnsResolve(host);
    if (address === null) return false;
    return __veskuAsk("isInNet", address, String(pattern), String(mask)) === "1";
}

function dnsDomainLevels(host) {
    return String(host).split(".").length - 1;
}

function shExpMatch(text, pattern) {
    text = String(text);
    pattern = String(pattern);
    var expression = "^";
    for (var i = 0; i < pattern.length; i++) {
        var c = pattern.charAt(i);
        if (c === "*") expression += ".*";
        else if (c === "?") expression += ".";
        else if ("\\^$.|+()[]{}/".indexOf(c) >= 0) expression += "\\" + c;
        else expression += c;
    }
    return new RegExp(expression + "$").test(text);
}

function isResolvableEx(host) {
    return __veskuAsk("isResolvableEx", String(host)) === "1";
}

function dnsResolveEx(host) {
    return __veskuAsk("dnsResolveEx", String(host));
}

function myIpAddressEx() {
    return __veskuAsk("myIpAddressEx");
}

function isInNetEx(address, prefix) {
    return __veskuAsk("isInNetEx", String(address), String(prefix)) === "1";
}

function sortIpAddressList(list) {
    return __veskuAsk("sortIpAddressList", String(list));
}

function getClientVersion() {
    return "1.0";
}

// The arguments without a trailing "GMT", and whether it was there.
function __veskuSplitGmt(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === "GMT";
    if (gmt) list.pop();
    return { list: list, gmt: gmt };
}

// The current time's fields, local or UTC.
function __veskuNowFields(gmt) {
    var when = new Date(__veskuNow() + (gmt ? 0 : __veskuOffset() * 1000));
    return {
        day: when.getUTCDate(), month: when.getUTCMonth(), year: when.getUTCFullYear(),
        weekday: when.getUTCDay(), seconds: when.getUTCHours() * 3600 + when.getUTCMinutes() * 60 + when.getUTCSeconds()
    };
}

// value within [start, end]; a start after the end wraps unless wrapping makes no sense (years).
function __veskuInRange(value, start, end, wraps) {
    if (start <= end) return start <= value && value <= end;
    return wraps && (value >= start || value <= end);
}

function weekdayRange() {
    var split = __veskuSplitGmt(arguments);
    var list = split.list;
    if (list.length < 1 || list.length > 2) return false;
    var first = __veskuDays.indexOf(String(list[0]));
    var last = list.length === 2 ? __veskuDays.indexOf(String(list[1])) : first;
    if (first < 0 || last < 0) return false;
    return __veskuInRange(__veskuNowFields(split.gmt).weekday, first, last, true);
}

// One dateRange argument: {kind: "day" | "month" | "year", value}, or null.
function __veskuDatePart(argument) {
    if (typeof argument === "number" && argument === Math.floor(argument)) {
        if (argument >= 1 && argument <= 31) return { kind: "day", value: argument };
        if (argument > 31) return { kind: "year", value: argument };
        return null;
    }
    var month = __veskuMonths.indexOf(String(argument));
    return month < 0 ? null : { kind: "month", value: month };
}

function dateRange() {
    var split = __veskuSplitGmt(arguments);
    var parts = [];
    for (var i = 0; i < split.list.length; i++) {
        var part = __veskuDatePart(split.list[i]);
        if (part === null) return false;
        parts.push(part);
    }
    var now = __veskuNowFields(split.gmt);
    var kinds = parts.map(function (p) { return p.kind; }).join(",");
    var weights = { day: 1, month: 32, year: 32 * 13 };
    var current = function (names) {
        var total = 0;
        for (var n = 0; n < names.length; n++) total += now[names[n]] * weights[names[n]];
        return total;
    };
    var bound = function (from, count) {
        var total = 0;
        for (var n = from; n < from + count; n++) total += parts[n].value * weights[parts[n].kind];
        return total;
    };
    if (parts.length === 1) return now[parts[0].kind] === parts[0].value;
    var forms = {
        "day,day": ["day"], "month,month": ["month"], "year,year": ["year"],
        "day,month,day,month": ["day", "month"], "month,year,month,year": ["month", "year"],
        "day,month,year,day,month,year": ["day", "month", "year"]
    };
    var names = forms[kinds];
    if (names === undefined) return false;
    var half = parts.length / 2;
    return __veskuInRange(current(names), bound(0, half), bound(half, half), names.indexOf("year") < 0);
}

function timeRange() {
    var split = __veskuSplitGmt(arguments);
    var list = split.list;
    for (var i = 0; i < list.length; i++) {
        if (typeof list[i] !== "number") return false;
    }
    var now = __veskuNowFields(split.gmt).seconds;
    if (list.length === 1) return Math.floor(now / 3600) === list[0];
    if (list.length === 2) {
        // Whole hours: from the start of the first to the end of the second.
        return __veskuInRange(now, list[0] * 3600, list[1] * 3600 + 3599, true);
    }
    if (list.length === 4) {
        return __veskuInRange(now, list[0] * 3600 + list[1] * 60, list[2] * 3600 + list[3] * 60 + 59, true);
    }
    if (list.length === 6) {
        return __veskuInRange(now, list[0] * 3600 + list[1] * 60 + list[2], list[3] * 3600 + list[4] * 60 + list[5],
                              true);
    }
    return false;
}
)JS";

}  // namespace vesku::proxy_eval
