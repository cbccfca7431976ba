"""The value classes Python builds and reads: requests, subscriptions, responses, fields, modules."""
import pytest

from plovan.sdk._sdk import (
    Field,
    Metadata,
    MetadataSubscription,
    Module,
    Plugin,
    Request,
    Response,
    Subscription,
)

STR_AS_SEQUENCE = "Can't extract `str` to a sequence"


class TestRequest:
    def test_method_in_any_case(self):
        r = Request(b"1", "LISTDEVICES")
        assert r.method == "ListDevices"
        assert repr(r) == "Request { request_id: [49], method: ListDevices, urn: None, sub: None, meta: None }"

    @pytest.mark.parametrize(
        "text, name",
        [("leave", "Leave"), ("Subscribe", "Subscribe"), ("unsubscribe", "Unsubscribe"), ("join", "Join"),
         ("virtualSubscribe", "VirtualSubscribe"), ("listsubscriptions", "ListSubscriptions"),
         ("listdevices", "ListDevices"), ("metadatasubscribe", "MetadataSubscribe"), ("ListMetadata", "ListMetadata")],
    )
    def test_every_method(self, text, name):
        assert Request(b"", text).method == name

    @pytest.mark.parametrize("text, shown", [("list", '"list"'), ('a"b\n', r'"a\"b\n"'), ("attach", '"attach"')])
    def test_unknown_method(self, text, shown):
        with pytest.raises(ValueError) as info:
            Request(b"1", text)
        assert str(info.value) == f"Unknown method: {shown}"

    @pytest.mark.parametrize("rid", [b"\x01\xff", bytearray(b"\x01\xff"), [1, 255], (1, 255)])
    def test_request_id_any_byte_sequence(self, rid):
        assert Request(rid, "join").request_id == [1, 255]

    def test_request_id_errors(self):
        with pytest.raises(TypeError, match=f"^argument 'request_id': {STR_AS_SEQUENCE}$"):
            Request("1", "join")
        with pytest.raises(OverflowError):
            Request([256], "join")
        with pytest.raises(TypeError, match="^argument 'request_id': 'int' object cannot be converted to 'Sequence'$"):
            Request(5, "join")
        assert Request(b"", "join").request_id == []

    def test_optional_members_and_fresh_copies(self):
        sub = Subscription("m", 1, ["f"], True)
        r = Request(b"1", "subscribe", urn="u", sub=sub, meta=MetadataSubscription("x"))
        assert r.urn == "u"
        assert r.sub is not r.sub and repr(r.sub) == repr(sub)
        assert not hasattr(r, "meta")
        r.request_id.append(5)
        assert r.request_id == [49]
        assert repr(Request(b"1", "join", None, None, None)) == repr(Request(b"1", "join"))
        assert "meta: Some(MetadataSubscription { urn: \"x\" })" in repr(r)

    def test_wrong_types(self):
        with pytest.raises(TypeError, match="^argument 'sub': 'int' object cannot be converted to 'Subscription'$"):
            Request(b"1", "join", sub=1)
        with pytest.raises(TypeError, match="^argument 'urn': 'bytes' object cannot be converted to 'str'$"):
            Request(b"1", "join", urn=b"u")
        with pytest.raises(TypeError, match=r"^Request.__new__\(\) missing 1 required positional argument: 'method'$"):
            Request(b"1")


class TestSubscription:
    def test_attributes_and_repr(self):
        s = Subscription("", 1000, [], False)
        assert repr(s) == 'Subscription { urn: "", rate_us: 1000, field_urns: [], pre_subscribe: false }'
        s = Subscription("m", 4294967295, ("a", "b"), True)
        assert (s.urn, s.rate_us, s.field_urns) == ("m", 4294967295, ["a", "b"])
        assert s.field_urns is not s.field_urns
        assert not hasattr(s, "pre_subscribe")

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("", 2**32, [], False), OverflowError, "out of range integral type conversion attempted"),
            (("", -1, [], False), OverflowError, "out of range integral type conversion attempted"),
            (("", 1, "ab", False), TypeError, f"argument 'field_urns': {STR_AS_SEQUENCE}"),
            (("", 1, [1], False), TypeError, "argument 'field_urns': 'int' object cannot be converted to 'str'"),
            (("", 1, [], 0), TypeError, "argument 'pre_subscribe': 'int' object cannot be converted to 'bool'"),
        ],
    )
    def test_argument_errors(self, args, error, message):
        with pytest.raises(error) as info:
            Subscription(*args)
        assert type(info.value) is error and str(info.value) == message


class TestResponse:
    def test_defaults(self):
        r = Response(b"1", True)
        assert (r.urn, r.failure_reason, r.subs, r.response_data) == (None, None, None, None)
        assert repr(r) == (
            "Response { request_id: [49], success: true, urn: None, failure_reason: None, subs: None, response_data: None }"
        )
        assert Response(b"", False).request_id == []

    @pytest.mark.parametrize("rid", [b"12", bytearray(b"12"), [49, 50], (49, 50)])
    def test_request_id_forms(self, rid):
        assert Response(rid, True).request_id == [49, 50]

    def test_errors(self):
        with pytest.raises(TypeError, match=f"^argument 'request_id': {STR_AS_SEQUENCE}$"):
            Response("1", True)
        with pytest.raises(TypeError, match="^argument 'success': 'int' object cannot be converted to 'bool'$"):
            Response(b"1", 1)
        with pytest.raises(TypeError, match="^argument 'subs': 'list' object cannot be converted to 'dict'$"):
            Response(b"1", True, subs=[])
        with pytest.raises(TypeError, match="^argument 'subs': 'int' object cannot be converted to 'str'$"):
            Response(b"1", True, subs={1: []})
        with pytest.raises(TypeError):
            Response(b"1", True, response_data=1)

    def test_subs_are_copied_on_every_read(self):
        a, b = Subscription("a", 1, ["x"], False), Subscription("b", 2, [], True)
        r = Response(b"1", False, "u", "why", {"k": [a, b]})
        first, second = r.subs, r.subs
        assert first is not second and first["k"] is not second["k"]
        assert first["k"][0] is not second["k"][0]
        assert [repr(s) for s in first["k"]] == [repr(a), repr(b)]
        first["k"].clear()
        assert len(r.subs["k"]) == 2
        assert repr(r) == (
            'Response { request_id: [49], success: false, urn: Some("u"), failure_reason: Some("why"), '
            f'subs: Some({{"k": [{a!r}, {b!r}]}}), response_data: None }}'
        )


class TestFieldModuleMetadata:
    def test_field(self):
        f = Field("a", "b", "c", "d")
        assert (f.urn, f.name, f.units, f.dtype) == ("a", "b", "c", "d")
        assert repr(f) == 'Field { urn: "a", name: "b", units: "c", dtype: "d" }'
        f = Field(urn='q"\\', name="\t", units="\0", dtype="é")
        assert f.urn == 'q"\\'
        assert repr(f) == r'Field { urn: "q\"\\", name: "\t", units: "\0", dtype: "é" }'

    def test_module(self):
        assert repr(Module("m", "d", 0, [])) == 'Module { urn: "m", device_urn: "d", rate_us: 0, fields: [] }'
        f = Field("a", "b", "c", "d")
        m = Module("m", "d", 4294967295, (f, f))
        first, second = m.fields, m.fields
        assert first is not second and first[0] is not second[0] and first[0] is not f
        assert [repr(x) for x in first] == [repr(f)] * 2
        assert m.rate_us == 4294967295

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("m", "d", 2**32, []), OverflowError, "out of range integral type conversion attempted"),
            (("m", "d", -1, []), OverflowError, "out of range integral type conversion attempted"),
            (("m", "d", 0, "ab"), TypeError, f"argument 'fields': {STR_AS_SEQUENCE}"),
            (("m", "d", 0, 5), TypeError, "argument 'fields': 'int' object cannot be converted to 'Sequence'"),
            (("m", "d", 0, [1]), TypeError, "argument 'fields': 'int' object cannot be converted to 'Field'"),
            (("m", 1, 0, []), TypeError, "argument 'device_urn': 'int' object cannot be converted to 'str'"),
        ],
    )
    def test_module_argument_errors(self, args, error, message):
        with pytest.raises(error) as info:
            Module(*args)
        assert type(info.value) is error and str(info.value) == message

    def test_module_copies_its_fields(self):
        class Tagged(Field):
            pass

        m = Module("m", "d", 1, [Tagged("a", "b", "c", "d")])
        assert type(m.fields[0]) is Field

    @pytest.mark.parametrize("cls", [Field, Module, Metadata])
    def test_subclassable(self, cls):
        sub = type("Sub", (cls,), {})
        assert issubclass(sub, cls)

    @pytest.mark.parametrize("cls", [Request, Response, Subscription, MetadataSubscription, Plugin])
    def test_final(self, cls):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})

    @pytest.mark.parametrize("cls", [Metadata, Plugin])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()

    def test_read_only(self):
        with pytest.raises(AttributeError):
            Field("a", "b", "c", "d").urn = "x"

    def test_subclass_keeps_attributes(self):
        class Named(Field):
            def label(self):
                return f"{self.name} [{self.units}]"

        n = Named("u", "volts", "V", "Number(Float)")
        assert n.label() == "volts [V]" and isinstance(n, Field)
        n.extra = 1  # subclasses get a __dict__
        assert n.extra == 1
