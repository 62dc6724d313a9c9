"""Request checks, reply decoding, and the kind and maybe_delivered of a reply."""

import json
from typing import Any, Optional

import pytest

from scribelet_host import MAX_LINE_BYTES
from scribelet_host.errors import classify_reply
from scribelet_host.protocol import InvalidRequest, check_timeout, decode_message, encode_dictate

OVERHEAD = len('{"type":"dictate","job_id":"L","wav_path":"","facts":true}') + 1


def test_a_request_line_carries_only_what_was_given_and_asks_for_facts() -> None:
    assert encode_dictate("a.wav", "A") == '{"type":"dictate","job_id":"A","wav_path":"a.wav","facts":true}'
    line = encode_dictate("b.wav", "B", "hotkey", {"output_type": "note", "é": 1}, False)
    assert line == (
        '{"type":"dictate","job_id":"B","wav_path":"b.wav","source":"hotkey",'
        '"dictation_options":"{\\"output_type\\":\\"note\\",\\"é\\":1}","cleanup":false,"facts":true}'
    )
    assert json.loads(encode_dictate("c.wav", "C", None, "", None)) == {
        "type": "dictate",
        "job_id": "C",
        "wav_path": "c.wav",
        "facts": True,
    }


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, "A"), "wav_path is required"),
        (("", "A"), "wav_path must not be empty"),
        ((b"a.wav", "A"), "wav_path must be a str, not a bytes"),
        (("a.wav", 7), "job_id must be a str, not a int"),
        (("a.wav", "A", {}), "source must be a str, not a dict"),
        (("a.wav", "A", None, 1), "options must be a str or a dict, not a int"),
        (("a.wav", "A", None, ["x"]), "options must be a str or a dict, not a list"),
        (("a.wav", "A", None, {"n": float("nan")}), "options cannot be written as JSON"),
        (("a.wav", "A", None, {"n": object()}), "options cannot be written as JSON"),
        (("a.wav", "A", None, None, "false"), "cleanup must be True or False, not a str"),
        (("a.wav", "A", None, None, 0), "cleanup must be True or False, not a int"),
        (("a.wav", "a\ud800"), "unpaired surrogate"),
        (("\udcff.wav", "A"), "unpaired surrogate"),
        (("a.wav", "A", None, {"k": "\ud800"}), "unpaired surrogate"),
        (("x" * (MAX_LINE_BYTES - OVERHEAD + 1), "L"), "would be 1048577 bytes"),
        # Counted in UTF-8 bytes, not characters: "é" is two.
        (("é" * ((MAX_LINE_BYTES - OVERHEAD) // 2 + 1), "L"), "bytes; the sidecar takes at most 1048576"),
    ],
)
def test_invalid_requests_are_refused(args: Any, message: str) -> None:
    with pytest.raises(InvalidRequest, match=message.replace("(", r"\(")):
        encode_dictate(*args)


def test_a_path_object_is_taken_as_its_text() -> None:
    from pathlib import PurePosixPath

    assert encode_dictate(PurePosixPath("/tmp/a.wav"), "A").startswith(
        '{"type":"dictate","job_id":"A","wav_path":"/tmp/a.wav"'
    )


def test_a_line_of_exactly_one_mebibyte_is_allowed() -> None:
    line = encode_dictate("x" * (MAX_LINE_BYTES - OVERHEAD), "L")
    assert len(line.encode()) + 1 == MAX_LINE_BYTES


@pytest.mark.parametrize("value", [0, -1, float("nan"), "5", True, [1]])
def test_time_outs_must_be_positive_numbers(value: Any) -> None:
    with pytest.raises(InvalidRequest):
        check_timeout(value)


@pytest.mark.parametrize("value", [None, 0.001, 1, 2**31, 1e12, float("inf")])
def test_every_positive_time_out_is_taken(value: Any) -> None:
    check_timeout(value)


def test_decoding_fills_in_left_out_and_null_keys() -> None:
    msg = decode_message('{"type":"result","job_id":"A","raw_text":null,"applied":["a",1,null],"ms":12.0,"x":{}}')
    assert msg is not None
    assert (msg.type, msg.job_id, msg.raw_text, msg.applied, msg.ms, msg.ok) == ("result", "A", "", ["a"], 12, False)
    for line in ["not json", "[1]", "null", '{"type":1}', '{"no":"type"}', "", '{"type":"log"} x', '{"type":"log"}{}']:
        assert decode_message(line) is None, line
    for line in [' {"type":"log"}', '{"type":"log"}  ', '\t{"type":"log"}\t']:
        assert decode_message(line) is not None, line
    assert decode_message('{"type":"health_result","ok":true}').ok is True  # type: ignore[union-attr]


def test_decoding_takes_the_facts_of_an_error() -> None:
    line = '{"type":"error","stage":"transcribe","error":"e","origin":"service","sent":true,"http_status":502}'
    msg = decode_message(line)
    assert msg is not None
    assert (msg.origin, msg.sent, msg.http_status) == ("service", True, 502)
    for facts in ['"sent":"yes","http_status":"502"', '"sent":null,"http_status":true', '"http_status":5020']:
        msg = decode_message('{"type":"error",' + facts + "}")
        assert msg is not None
        assert (msg.origin, msg.sent, msg.http_status) == ("", None, None), facts


@pytest.mark.parametrize(
    "stage, origin, sent, kind, maybe",
    [
        # With facts: the origin decides between the stage and service, sent is maybe_delivered.
        ("read", "sidecar", False, "read", False),
        ("upload", "sidecar", False, "upload", False),
        ("network", "sidecar", False, "network", False),
        ("network", "sidecar", True, "network", True),
        ("api", "sidecar", True, "api", True),
        ("protocol", "sidecar", False, "protocol", False),
        ("transcribe", "service", True, "service", True),
        # A service may name one of the sidecar's own stages.
        ("network", "service", True, "service", True),
        ("read", "service", True, "service", True),
        ("protocol", "service", True, "service", True),
        # Without facts: the stage's name decides the kind; it may have been delivered.
        ("read", "", None, "read", True),
        ("network", "", None, "network", True),
        ("api", "", None, "api", True),
        ("transcribe", "", None, "service", True),
        ("protocol", "", None, "protocol", True),
    ],
)
def test_kind_and_maybe_delivered_of_a_failure_reply(
    stage: str, origin: str, sent: Optional[bool], kind: str, maybe: bool
) -> None:
    assert classify_reply(stage, origin, sent) == (kind, maybe)
