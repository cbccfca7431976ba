"""Command answers as Python receives them: the Response of each answer kind, the result classes
with their getters and renderings, and the conversion of free-form JSON values."""
import struct
import uuid

import pytest

import plovan.sdk._sdk as sdk

ID = "01234567-89ab-cdef-0123-456789abcdef"
ID_BYTES = list(uuid.UUID(ID).bytes)
UNHANDLED = "Unhandled Python response"
VERSION = '{"id":1,"version":"1.2.3","commit_hash":"abc","serial_number":"S-1"}'
VERSION_REPR = 'Version { id: 1, version: "1.2.3", commit_hash: "abc", serial_number: "S-1" }'
LASER_PATTERN = '{"pattern_configuration":3,"pattern_length":7,"laser_pattern":[%s]}' % ",".join(
    str(i % 256) for i in range(27648)
)
AUTO_LASER_POWER = '{"items_flat":[%s]}' % ",".join(["[100,50,1]"] * 288)


def answer(testing, data):
    """The Response of a "Response" answer whose response_data is the JSON text `data`."""
    r = testing.decode_answer(('{"Response":{"id":"%s","response_data":%s}}' % (ID, data)).encode())
    assert r is not None, data
    assert r.success is True and r.request_id == ID_BYTES
    assert r.urn is None and r.failure_reason is None and r.subs is None
    return r


def data_of(testing, data):
    return answer(testing, data).response_data


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def same(got, expected):
    """Equal, of the same type, and shown alike: tells 1 from 1.0 and True, -0.0 from 0.0, and
    dict key orders apart."""
    assert type(got) is type(expected)
    assert got == expected or (got != got and expected != expected)
    assert repr(got) == repr(expected)


@pytest.mark.parametrize(
    "data, expected",
    [
        ('"TestConnection"', "test"),
        ('{"TestConnection":null}', "test"),
        ('{"Bytes":[0,1,255]}', [0, 1, 255]),
        ('{"Bytes":[]}', []),
        ('{"Float":1.1}', f32(1.1)),
        ('{"Float":7}', 7.0),
        ('{"Float":-0.0}', -0.0),
        ('{"Integer":-2147483648}', -(2**31)),
        ('{"Integer":2147483647}', 2**31 - 1),
        ('{"Short":65535}', 65535),
        ('"Disconnected"', "disconnected"),
        ('"SendCommandSuccess"', "success"),
        ('{"SendCommandFailure":null}', "failure"),
        ('{"SetStateResponse":{"state_response":"idle\\u0000"}}', "idle\0"),
        ('{"TovaskLaserPattern":%s}' % LASER_PATTERN, "Success"),
        ('{"EegVersion":"1.0"}', "1.0"),
        ('{"DongleVersion":"d\\u00e9"}', "d\u00e9"),
        ('{"Patch":""}', ""),
        ('{"AvailableDiskSpace":1e10}', 1e10),
        ('{"AvailableDiskSpace":3}', 3.0),
        ('{"EegMetadata":{}}', {"fw_version": None, "config": None}),
        ('{"EegMetadata":[null,null]}', {"fw_version": None, "config": None}),
        (
            '{"EegMetadata":{"config":{"b":[1,{"d":null,"c":true}],"a":-0},"fw_version":"2.1"}}',
            {"fw_version": "2.1", "config": {"a": -0.0, "b": [1, {"c": True, "d": None}]}},
        ),
        ('{"EegMetadata":{"config":18446744073709551616}}', {"fw_version": None, "config": 2**64}),
        ("null", None),
    ],
    ids=lambda v: v[:40] if isinstance(v, str) else None,
)
def test_response_data_of_each_kind(testing, data, expected):
    same(data_of(testing, data), expected)


def test_answer_without_response_data(testing):
    r = testing.decode_answer(('{"Response":{"id":"%s"}}' % ID).encode())
    assert r.success is True and r.response_data is None and r.request_id == ID_BYTES


@pytest.mark.parametrize(
    "data",
    [
        '{"TovaskAutoLaserPower":%s}' % AUTO_LASER_POWER,
        '{"TovaskGetLogs":{"logs":"a\\nb"}}',
        '{"TovaskEmptyResponse":[]}',
        '{"TovaskClientHello":{"client_hello":[1,2]}}',
        '{"TovaskClientFinish":[[]]}',
        '{"Configuration":{"a":1}}',
        '{"Configuration":null}',
    ],
    ids=lambda v: v[2 : v.index('"', 2)],
)
def test_kinds_without_python_form_carry_a_value_error_instance(testing, data):
    r = answer(testing, data)
    value = r.response_data
    assert type(value) is ValueError and value.args == (UNHANDLED,)
    assert value is r.response_data  # the stored object, not rebuilt per read


def test_error_answer(testing):
    r = testing.decode_answer(('{"Error":{"msg":"no such device","error_code":-3,"id":"%s"}}' % ID).encode())
    assert (r.success, r.failure_reason, r.response_data) == (False, "no such device", None)
    assert r.request_id == ID_BYTES and r.urn is None and r.subs is None
    assert "error_code" not in repr(r) and "-3" not in repr(r)
    assert 'failure_reason: Some("no such device")' in repr(r)


@pytest.mark.parametrize("text", [b"", b"nope", b'{"Response":{"id":"%s"}} {}' % ID.encode(), b'"Error"'])
def test_text_that_is_no_answer(testing, text):
    assert testing.decode_answer(text) is None


SERIALS = (
    '{"TovaskSerialNumbers":{"hub_serial_number":"H-1","follower_serial_numbers":["a","bc"],'
    '"module_serial_numbers":[],"asic_serial_numbers":[[1,2],[3],[]]}}'
)
VERSIONS = '{"VexalVersion":{"hub_version":%s,"follower_versions":{},"module_versions":{"+3":[9,"m","h","s\\"q"]}}}' % VERSION
MODULE_VERSION_REPR = r'Version { id: 9, version: "m", commit_hash: "h", serial_number: "s\"q" }'

# (answer data, class name, {getter: repr of its value}, repr of the object)
RESULTS = [
    (
        SERIALS,
        "TovaskSerialNumbers",
        {
            "hub_serial_number": "'H-1'",
            "follower_serial_numbers": "['a', 'bc']",
            "module_serial_numbers": "[]",
            "asic_serial_numbers": "[[1, 2], [3], []]",
        },
        'TovaskSerialNumbers { hub_serial_number: "H-1", follower_serial_numbers: ["a", "bc"], '
        "module_serial_numbers: [], asic_serial_numbers: [[1, 2], [3], []] }",
    ),
    (
        VERSIONS,
        "Versions",
        {"hub_version": VERSION_REPR, "follower_versions": "{}", "module_versions": "{3: %s}" % MODULE_VERSION_REPR},
        "Versions { hub_version: %s, follower_versions: {}, module_versions: {3: %s} }" % (VERSION_REPR, MODULE_VERSION_REPR),
    ),
    (
        '{"ZandrelVersion":[255,"v\\n2","","\\t"]}',
        "Version",
        {"id": "255", "version": "'v\\n2'", "commit_hash": "''", "serial_number": "'\\t'"},
        r'Version { id: 255, version: "v\n2", commit_hash: "", serial_number: "\t" }',
    ),
    (
        '{"DigitalState":{"digital_data":5,"digital_mask":255}}',
        "DigitalState",
        {"digital_data": "5", "digital_mask": "255"},
        "DigitalState { digital_data: 5, digital_mask: 255 }",
    ),
    (
        '{"TovaskVersion":{"major":1,"minor":2,"patch":3,"commit_hash":[97,98,99,0,0,0,0,0,0],'
        '"is_manufacturing":1,"is_modified":0}}',
        "TovaskVersion",
        {},
        None,
    ),
]
RESULT_IDS = [r[1] for r in RESULTS]


@pytest.mark.parametrize("data, name, getters, shown", RESULTS, ids=RESULT_IDS)
def test_result_class_getters_and_repr(testing, data, name, getters, shown):
    obj = data_of(testing, data)
    assert type(obj).__name__ == name and type(obj).__module__ == "builtins"
    public = sorted(a for a in dir(obj) if not a.startswith("_"))
    assert public == sorted(getters)
    for attr, expected in getters.items():
        assert repr(getattr(obj, attr)) == expected, attr
    if shown is None:
        assert repr(obj).startswith(f"<builtins.{name} object at 0x")
    else:
        assert repr(obj) == shown


@pytest.mark.parametrize("data, name, getters, shown", RESULTS, ids=RESULT_IDS)
def test_result_class_reads_build_fresh_objects(testing, data, name, getters, shown):
    r = answer(testing, data)
    obj = r.response_data
    assert obj is r.response_data
    for attr in getters:
        first, second = getattr(obj, attr), getattr(obj, attr)
        if not isinstance(first, (int, str)):
            assert first is not second, attr
        if isinstance(first, list):
            first.append(0)
        elif isinstance(first, dict):
            first[99] = None
        assert repr(getattr(obj, attr)) == getters[attr], attr


def test_nested_versions_are_new_objects(testing):
    v = data_of(testing, VERSIONS)
    hub, again = v.hub_version, v.hub_version
    assert hub is not again and repr(hub) == repr(again) == VERSION_REPR
    assert type(hub).__name__ == "Version" and type(hub) is type(data_of(testing, '{"ZandrelVersion":[1,"","",""]}'))
    assert v.module_versions[3] is not v.module_versions[3]


@pytest.mark.parametrize(
    "commit_hash, text",
    [
        ([97, 98, 99, 0, 0, 0, 0, 0, 0], r'"abc\0\0\0\0\0\0"'),
        ([97, 255, 10, 9, 13, 92, 34, 1, 0], '"a\ufffd\\n\\t\\r\\\\\\"\\u{1}\\0"'),
        ([0xE2, 0x82, 0xAC, 0xE2, 0x82, 0x41, 0xC3, 0xA9, 0x7F], '"\u20ac\ufffdA\u00e9\\u{7f}"'),
    ],
    ids=["zero bytes", "escapes and 0xff", "euro, cut sequence, e acute, DEL"],
)
def test_tovask_version_str(testing, commit_hash, text):
    obj = data_of(testing, '{"TovaskVersion":[1,22,255,%s,0,1]}' % commit_hash)
    assert str(obj) == "TovaskVersion { major: 1, minor: 22, patch: 255, commit_hash: %s }" % text


@pytest.mark.parametrize("data, name, getters, shown", RESULTS, ids=RESULT_IDS)
def test_result_classes_are_read_only(testing, data, name, getters, shown):
    cls = type(data_of(testing, data))
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    obj = data_of(testing, data)
    for attr in [*getters, "major", "other"]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # Only TovaskSerialNumbers is a module attribute; the others exist through the answers alone.
    assert (name in sdk.__all__) == (name == "TovaskSerialNumbers") == hasattr(sdk, name)
    if hasattr(sdk, name):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            getattr(sdk, name)()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("null", None),
        ("true", True),
        ("false", False),
        ("0", 0),
        ("5", 5),
        ("-5", -5),
        ("-0", -0.0),
        ("1.0", 1.0),
        ("1e0", 1.0),
        ("1E2", 100.0),
        ("-2.5e-3", -0.0025),
        ("9223372036854775807", 2**63 - 1),
        ("9223372036854775808", 2**63),
        ("18446744073709551615", 2**64 - 1),
        ("18446744073709551616", 2**64),
        ("-9223372036854775808", -(2**63)),
        ("-9223372036854775809", -(2**63) - 1),
        ("123456789012345678901234567890123", 123456789012345678901234567890123),
        ("-123456789012345678901234567890123", -123456789012345678901234567890123),
        ('"a\\u0000\\ud83d\\ude00"', "a\0\U0001F600"),
        ("[]", []),
        ("{}", {}),
        ("[1, [2.5, null, [true]], {}]", [1, [2.5, None, [True]], {}]),
        ('{"b": 1, "a": {"d": 2, "c": 3}, "B": 4, "\\u00e9": 5, "aa": 6}', {"B": 4, "a": {"c": 3, "d": 2}, "aa": 6, "b": 1, "\u00e9": 5}),
        ('{"k": 1, "j": 2, "k": 3}', {"j": 2, "k": 3}),
    ],
)
def test_json_values(testing, text, expected):
    got = testing.json_to_py(text)
    same(got, expected)
