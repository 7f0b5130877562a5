import pytest


@pytest.fixture(scope="session")
def lotisk(built):
    """The path of the built transcriber, on its real engine."""
    return built("lotisk")
