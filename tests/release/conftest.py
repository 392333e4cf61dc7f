"""The option of the release tool's tests (release_key_test.py): the built kb-release."""


def pytest_addoption(parser):
    parser.addoption("--kb-release", help="the built release tool (kb-release)")
