"""The encrypted configuration of a test installation (etc/config.data under
etc/config.key), written and read with the openssl command: an AES
implementation independent of the program's own."""

import copy
import os
import secrets
import subprocess

KEY_CHARS = "".join(chr(c) for c in range(0x21, 0x7F))

# A complete record that passes every check of the dialogue.
FULL = {
    "UserName": "PAR1234_api",
    "Password": "pa55-word!",
    "Environment": "testing",
    "Organization": {
        "Organization": "Example Hosting B.V.",
        "OrganizationalUnit": "",
        "AddressLine1": "Main Street 1",
        "AddressLine2": "Building 2",
        "AddressLine3": "",
        "Locality": "Springfield",
        "StateOrProvince": "Illinois",
        "PostalCode": "62701",
        "Country": "US",
        "Phone": "+12175550100",
    },
    "Contact": {
        "FirstName": "Jane",
        "LastName": "Doe",
        "Phone": "+12175550101",
        "Email": "jane.doe@example.com",
    },
}

TOP = ["UserName", "Password", "Environment"]
ORGANIZATION = ["Organization", "OrganizationalUnit", "AddressLine1", "AddressLine2", "AddressLine3",
                "Locality", "StateOrProvince", "PostalCode", "Country", "Phone"]
CONTACT = ["FirstName", "LastName", "Phone", "Email"]


def record(**changes):
    """FULL with some fields replaced; nested fields as Organization_Country=..."""
    out = copy.deepcopy(FULL)
    for name, value in changes.items():
        if "_" in name:
            group, field = name.split("_", 1)
            out[group][field] = value
        else:
            out[name] = value
    return out


def json_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif code < 0x20 or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def json_text(rec):
    """The compact JSON text the program stores for a record."""
    def members(obj, names):
        return ",".join(json_string(n) + ":" + json_string(obj[n]) for n in names)
    return ("{" + members(rec, TOP) + ',"Organization":{' + members(rec["Organization"], ORGANIZATION)
            + '},"Contact":{' + members(rec["Contact"], CONTACT) + "}}")


def plain_text(rec):
    """The JSON text, a line feed and blanks up to a multiple of 16 bytes."""
    data = (json_text(rec) + "\n").encode("utf-8")
    return data + b" " * (-len(data) % 16)


def new_key():
    return "".join(secrets.choice(KEY_CHARS) for _ in range(32))


def _openssl(args, data, key):
    return subprocess.run(["openssl", "enc", *args, "-aes-256-ecb", "-nopad", "-K", key.encode().hex()],
                          input=data, capture_output=True, check=True).stdout


def encrypt(plain, key):
    return _openssl(["-e"], plain, key)


def decrypt(data, key):
    return _openssl(["-d"], data, key)


def key_path(inst):
    return os.path.join(inst.etc, "config.key")


def data_path(inst):
    return os.path.join(inst.etc, "config.data")


def write_config(inst, rec=FULL, key=None):
    """Stores `rec` as the installation's configuration. Uses the installation's
    key, making one (or writing `key`) as needed. Returns the key."""
    if key is None and os.path.exists(key_path(inst)):
        with open(key_path(inst)) as f:
            key = f.read()
    key = key or new_key()
    with open(os.open(key_path(inst), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(key)
    with open(os.open(data_path(inst), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(encrypt(plain_text(rec), key))
    return key


def read_plain(inst):
    """The decrypted bytes of the installation's configuration file."""
    with open(key_path(inst)) as f:
        key = f.read()
    with open(data_path(inst), "rb") as f:
        return decrypt(f.read(), key)


def answers(rec):
    """The dialogue's sixteen answer lines for a record."""
    org, contact = rec["Organization"], rec["Contact"]
    values = [rec["UserName"], rec["Password"], rec["Environment"],
              org["Organization"], org["AddressLine1"], org["AddressLine2"], org["AddressLine3"],
              org["Locality"], org["StateOrProvince"], org["PostalCode"], org["Country"], org["Phone"],
              contact["FirstName"], contact["LastName"], contact["Phone"], contact["Email"]]
    return "".join(v + "\n" for v in values)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()
