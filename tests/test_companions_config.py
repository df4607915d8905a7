"""Configuration files, the network settings, the cipher and the sealed envelope, without a network."""

from __future__ import annotations

import hashlib
import hmac
import json
import traceback
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st
from pydantic import ValidationError

from zorvia import protocol, settings
from zorvia.aes import ZorvAES
from zorvia.errors import ZorvConfigError, ZorvProtocolError
from zorvia.sim import SAMPLE_CONFIG
from zorvia.zorvmanager import ZorvManager
from zorvia.zorvtypes import ZorvConfig

SAMPLE = ZorvConfig.from_file(SAMPLE_CONFIG).model_dump()


def write(tmp_path: Path, suffix: str, values: dict[str, Any]) -> Path:
    path = tmp_path / f"zorvia{suffix}"
    if suffix == ".json":
        path.write_text(json.dumps(values), encoding="utf-8")
    else:  # these JSON scalars are TOML scalars too
        path.write_text("".join(f"{key} = {json.dumps(value)}\n" for key, value in values.items()), encoding="utf-8")
    return path


@pytest.mark.parametrize("suffix", [".toml", ".json"])
@pytest.mark.parametrize(
    ("change", "field"),
    [
        ({}, None),
        ({"aes_key": "\u00e9" * 12}, None),  # 12 characters, 24 bytes
        ({"aes_key": None}, "aes_key"),  # missing
        ({"retry": "3"}, "retry"),
        ({"https_verify": 1}, "https_verify"),
        ({"place_id": True}, "place_id"),
        ({"retyr": 3}, "retyr"),  # a misspelt name is not silently ignored
        ({"retry": -1}, "retry"),
        ({"place_id": -5}, "place_id"),
        ({"aes_key": "0123456789abcde"}, "aes_key"),
        ({"aes_iv": "0123456789abcdef0"}, "aes_iv"),
        ({"kelvo_salt": ""}, "kelvo_salt"),
        ({"proxy": "proxy.local:3128"}, "proxy"),
    ],
)
def test_config_files_name_the_file_and_the_field_at_fault(
    tmp_path: Path, suffix: str, change: dict[str, Any], field: str | None
) -> None:
    values = {key: value for key, value in {**SAMPLE, **change}.items() if value is not None}
    path = write(tmp_path, suffix, values)
    if field is None:
        assert ZorvConfig.from_file(path) == ZorvConfig(**values)
        return
    with pytest.raises(ZorvConfigError) as caught:
        ZorvConfig.from_file(path)
    assert caught.value.fields == (field,) and str(caught.value).startswith(f"{path}: field '{field}': ")
    assert isinstance(caught.value, ValueError) and isinstance(caught.value.__cause__, ValidationError)


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        ("broken.toml", "retry = \n", "is not valid TOML"),
        ("broken.json", '{"retry": 3,', "is not valid JSON"),
        ("list.json", "[1, 2]", "must hold a table of settings, not list"),
        ("config.yaml", "retry: 3", "unknown configuration format '.yaml'"),
        ("absent.toml", None, "cannot be read"),
    ],
)
def test_unreadable_config_files_name_the_file(tmp_path: Path, name: str, text: str | None, message: str) -> None:
    path = tmp_path / name
    if text is not None:
        path.write_text(text, encoding="utf-8")
    with pytest.raises(ZorvConfigError) as caught:
        ZorvConfig.from_file(path)
    assert str(caught.value).startswith(f"{path}: ") and message in str(caught.value) and caught.value.fields == ()


def test_the_cipher_gives_the_known_answer() -> None:
    # AES-128-CBC test vector (first block); PKCS#7 then adds one block of padding.
    cipher = ZorvAES(key=bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"), iv=bytes(range(16)))
    sealed = cipher.encrypt(bytes.fromhex("6bc1bee22e409f96e93d7e117393172a"))
    assert sealed[:16].hex() == "7649abac8119b246cee98e9b12e9197d" and len(sealed) == 32
    with pytest.raises(ValueError, match="multiple of 16"):
        cipher.decrypt(sealed[:-1])


ENVELOPE = protocol.Envelope("salt", ZorvAES(b"k" * 32, b"i" * 16))
CONTEXT = protocol.request_context(protocol.TITLE_PING)


def test_a_fixed_iv_does_not_link_encrypted_messages() -> None:
    def blocks(body: bytes) -> set[bytes]:
        payload = body[1 + protocol.TAG_SIZE :]
        return {payload[i : i + 16] for i in range(0, len(payload), 16)}

    first, second = (ENVELOPE.seal({"userId": 1, "padding": "x" * 64}, CONTEXT)[0] for _ in range(2))
    assert not blocks(first) & blocks(second)
    assert ENVELOPE.open(first, CONTEXT).data == ENVELOPE.open(second, CONTEXT).data


@given(position=st.integers(min_value=0), flip=st.integers(min_value=1, max_value=255))
def test_any_changed_byte_fails_authentication_before_decryption(position: int, flip: int) -> None:
    body, _ = ENVELOPE.seal({"userId": 7, "name": "x" * 40}, CONTEXT)
    index = position % len(body)
    changed = body[:index] + bytes([body[index] ^ flip]) + body[index + 1 :]
    with pytest.raises(ZorvProtocolError, match="failed authentication" if index else "not a version 1"):
        ENVELOPE.open(changed, CONTEXT)


@pytest.mark.parametrize(
    ("envelope", "context", "message"),
    [
        (protocol.Envelope("other", ZorvAES(b"k" * 32, b"i" * 16)), CONTEXT, "failed authentication"),
        (protocol.Envelope("salt", ZorvAES(b"j" * 32, b"i" * 16)), CONTEXT, "could not be read"),
        (ENVELOPE, protocol.request_context(protocol.TITLE_LOGOUT), "failed authentication"),
    ],
    ids=["other-salt", "same-salt-other-key", "other-context"],
)
def test_a_message_opens_only_with_its_keys_and_context(
    envelope: protocol.Envelope, context: bytes, message: str
) -> None:
    with pytest.raises(ZorvProtocolError, match=message):
        envelope.open(ENVELOPE.seal({"userId": 7}, CONTEXT)[0], context)


@pytest.mark.parametrize(
    "payload",
    [b'{"ts": 1, "nonce": "n", "data": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", b'{"ts": 1, "nonce": "\xff", "data": {}}'],
    ids=["nested-too-deeply", "not-utf-8"],
)
def test_an_authentic_message_that_cannot_be_parsed_is_a_protocol_error(payload: bytes) -> None:
    tag = hmac.new(b"salt", bytes([protocol.VERSION]) + CONTEXT + b"\0" + payload, hashlib.sha256).digest()
    with pytest.raises(ZorvProtocolError, match="could not be read"):
        protocol.Envelope("salt").open(bytes([protocol.VERSION]) + tag + payload, CONTEXT)


def test_an_empty_variable_counts_as_unset(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(protocol.TITLE_URL_ENV, "")
    assert settings.current().title_url == "http://127.0.0.1:38412"


@pytest.mark.parametrize(
    ("variable", "value"),
    [("ZORVIA_DEADLINE", "-1.5"), ("ZORVIA_LOGIN_URL", "ftp://player:hunter2@host")],
)
def test_a_bad_variable_is_named_without_its_value(monkeypatch: pytest.MonkeyPatch, variable: str, value: str) -> None:
    monkeypatch.setenv(variable, value)
    with pytest.raises(ZorvConfigError) as caught:
        ZorvManager(ZorvConfig(**SAMPLE))  # its first client reads the settings
    assert caught.value.fields == (variable,) and str(caught.value).startswith(f"the environment: field '{variable}': ")
    assert value not in "".join(traceback.format_exception(caught.value))


def test_settings_set_in_code_reach_every_client_a_manager_builds(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(protocol.TITLE_URL_ENV, "http://127.0.0.1:9")
    chosen = settings.NetSettings(deadline=1.5)  # what code does not set comes from the environment
    settings.configure(chosen)
    try:
        manager = ZorvManager(ZorvConfig(**SAMPLE))
        clients = [manager.kelvo_net, manager.base_net, manager.zorv_net_maker(7, 0)]
    finally:
        settings.configure(None)
    assert all(client.settings is chosen for client in clients)
    assert manager.base_net.base_url == "http://127.0.0.1:9"
    assert ZorvManager(ZorvConfig(**SAMPLE)).base_net.settings == settings.NetSettings(title_url="http://127.0.0.1:9")
